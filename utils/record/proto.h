// The protobuf encoding of records, derived from their field declarations.
//
// Every field with a field number (`.Tag(n)`) is a protobuf field; fields
// without one (the JSON remainder) have no binary form. Per record type:
//
//   std::size_t n = proto::Size(rec);                 // exact encoded size
//   std::string bytes = proto::Marshal(rec);
//   auto written = proto::MarshalTo(rec, buffer);     // into the front
//   auto written = proto::MarshalToSizedBuffer(rec, buffer);  // into the end
//   auto ok = proto::Unmarshal(bytes, rec);           // merges into rec
//
// Wire forms: bool and integers are varints (a negative int32 is
// sign-extended, ten bytes); double is fixed64; strings, raw JSON, byte
// strings, records and map entries are length-delimited. Encoding writes
// backwards from the end of the buffer, so a nested message's length is
// known once its body is written and no size is computed twice; fields come
// out in ascending field number, whatever their declaration order.
//
// Two families of messages:
//   - ours (proto3): scalars are written when not zero, raw JSON and byte
//     strings when not empty;
//   - the platform's (Kubernetes, proto2): every scalar is written, zero
//     included, and raw JSON travels wrapped in a message of its own (bytes
//     as field 1, as FieldsV1 and RawExtension do), written when present.
//     A namespace puts its records in this family by declaring
//       template <record::Record T>
//       constexpr bool ProtoWritesZero(const T*) { return true; }
//     (found by argument-dependent lookup).
// In both: an optional value is written when present, also when zero or
// empty; an embedded record always; a sequence one field per element
// (empty strings included); a map one entry per key in the map's order,
// with the key (field 1) always and the value (field 2) always, except a
// raw JSON value (when not empty) and an optional record (when present).
//
// Decoding merges: scalars are overwritten, sequences appended to, records
// decoded in place, optional records created when absent, map entries
// replace the entry of the same key. Unknown fields are skipped (groups
// included). Errors are values with the texts of the platform's generated
// code; nested messages deeper than kMaxDepth fail cleanly.
//
// Leaf types with a codec may add a protobuf form as a nested message:
//   static std::size_t ProtoSize(const T&);          // body size
//   static char* ProtoWrite(char* end, const T&);    // body, backwards
//   static Result<void> ProtoRead(std::string_view body, T&, int depth);
//
// A separate record (JW_RECORD_SEPARATE) gets its codec compiled in the
// unit holding its JW_RECORD_DEFINE, which must include this header.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/error/error.h"
#include "utils/record/bytes.h"
#include "utils/record/record.h"

namespace jw::record::proto {

// The fixed errors, created once.
extern const Error ErrIntOverflow;           // "proto: integer overflow"
extern const Error ErrInvalidLength;         // "proto: negative length found during unmarshaling"
extern const Error ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
extern const Error ErrUnexpectedEOF;         // "unexpected EOF"
extern const Error ErrTooDeep;               // nesting beyond kMaxDepth
extern const Error ErrTooLarge;              // elements beyond kMaxDecodedBytes

// Nested messages deeper than this are refused rather than followed.
inline constexpr int kMaxDepth = 100;

// What one Unmarshal may allocate for the elements of sequences and maps.
// The input's size bounds how many there are, not how large they are: an
// element of two bytes becomes a record that may take kilobytes, so a body
// of a few megabytes could otherwise ask for many gigabytes.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{256} << 20;

enum WireType : unsigned {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Default family: ours. See the header comment for the platform's.
constexpr bool ProtoWritesZero(const void*) {
  return false;
}

// ---- wire primitives ----

inline std::size_t VarintSize(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}
inline std::size_t TagSize(int number) {
  return VarintSize(static_cast<std::uint64_t>(number) << 3);
}
inline std::size_t DelimitedSize(int number, std::size_t length) {
  return TagSize(number) + VarintSize(length) + length;
}

// Writers put their bytes just before `end` and return the new start.
inline char* PutVarint(char* end, std::uint64_t v) {
  char* start = end - VarintSize(v);
  for (char* p = start; v >= 0x80; ++p, v >>= 7) *p = static_cast<char>(v | 0x80);
  end[-1] = static_cast<char>(v);
  return start;
}
inline char* PutTag(char* end, int number, WireType wire) {
  return PutVarint(end, (static_cast<std::uint64_t>(number) << 3) | wire);
}
inline char* PutBytes(char* end, std::string_view bytes) {
  end -= bytes.size();
  if (!bytes.empty()) std::memcpy(end, bytes.data(), bytes.size());
  return end;
}
// Length and tag in front of a body that starts at `start` and ends at `end`.
inline char* PutDelimitedHeader(char* start, const char* end, int number) {
  return PutTag(PutVarint(start, static_cast<std::uint64_t>(end - start)), number,
                kLengthDelimited);
}
inline char* PutDelimited(char* end, int number, std::string_view bytes) {
  return PutDelimitedHeader(PutBytes(end, bytes), end, number);
}

// A bounded reader over one message body.
class Input {
 public:
  explicit Input(std::string_view data) : pos_(data.data()), end_(data.data() + data.size()) {}

  bool Done() const { return pos_ >= end_; }

  Result<std::uint64_t> Varint() {
    // Most tags and lengths take one byte.
    if (pos_ < end_ && static_cast<unsigned char>(*pos_) < 0x80) {
      return static_cast<unsigned char>(*pos_++);
    }
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(ErrIntOverflow);
      if (pos_ >= end_) return Fail(ErrUnexpectedEOF);
      const auto byte = static_cast<unsigned char>(*pos_++);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return v;
    }
  }
  Result<std::string_view> Delimited() {
    auto length = Varint();
    if (!length) return Fail(length.error());
    // A length with its top bit set is negative for the platform's decoders.
    if (static_cast<std::int64_t>(*length) < 0) return Fail(ErrInvalidLength);
    if (*length > static_cast<std::uint64_t>(end_ - pos_)) return Fail(ErrUnexpectedEOF);
    std::string_view bytes(pos_, static_cast<std::size_t>(*length));
    pos_ += *length;
    return bytes;
  }
  Result<std::uint64_t> Fixed64();
  // Skips the value of a field whose tag was just read (groups included).
  Result<void> Skip(unsigned wire);

 private:
  const char* pos_;
  const char* end_;
};

Error EndGroupError(std::string_view message);
Error IllegalTagError(std::string_view message, std::int32_t number, std::uint64_t tag);
Error WrongWireTypeError(unsigned wire, std::string_view field);

namespace detail {

using record::detail::AnyField;
using record::detail::ForEachField;
using record::detail::kIsMap;
using record::detail::kIsOptional;
using record::detail::kIsRemainder;
using record::detail::kIsVector;

template <typename T>
constexpr bool kWritesZero = ProtoWritesZero(static_cast<const T*>(nullptr));

template <typename V>
concept MessageLeaf = requires(const V& v, char* end) {
  { Codec<V>::ProtoSize(v) } -> std::same_as<std::size_t>;
  { Codec<V>::ProtoWrite(end, v) } -> std::same_as<char*>;
};

template <typename V>
constexpr bool kIsInteger = std::is_integral_v<V> && !std::is_same_v<V, bool>;

// The wire type of one value of V (an element for sequences and optionals).
template <typename V>
constexpr WireType WireOf() {
  if constexpr (kIsOptional<V> || kIsVector<V>) {
    return WireOf<typename V::value_type>();
  } else if constexpr (std::is_same_v<V, bool> || kIsInteger<V>) {
    return kVarint;
  } else if constexpr (std::is_same_v<V, double>) {
    return kFixed64;
  } else {
    return kLengthDelimited;
  }
}

template <typename V>
std::uint64_t VarintOf(V v) {
  if constexpr (std::is_same_v<V, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<V>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <typename V>
bool IsZero(const V& v) {
  if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V>) {
    return v == V{};
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    return v.IsEmpty();
  } else if constexpr (std::is_same_v<V, Bytes>) {
    return v.Empty();
  } else {
    return v.empty();
  }
}

template <typename V>
std::string_view BytesOf(const V& v) {
  if constexpr (std::is_same_v<V, RawJSON>) {
    return v.Bytes();
  } else if constexpr (std::is_same_v<V, Bytes>) {
    return v.Data();
  } else {
    return v;
  }
}

// The platform's wrapper of raw JSON: bytes as field 1.
Result<void> ReadWrappedRaw(std::string_view body, RawJSON& v);

template <Record T>
std::size_t BodySize(const T& rec);
template <Record T>
char* WriteBody(char* end, const T& rec);
template <Record T>
Result<void> ReadBody(std::string_view data, T& rec, int depth);

// ---- sizes ----

// One field holding `v`, written whatever its value (a present value).
template <bool kPlatform, typename V>
std::size_t PresentSize(int number, const V& v) {
  if constexpr (Record<V>) {
    return DelimitedSize(number, BodySize(v));
  } else if constexpr (MessageLeaf<V>) {
    return DelimitedSize(number, Codec<V>::ProtoSize(v));
  } else if constexpr (std::is_same_v<V, RawJSON> && kPlatform) {
    return DelimitedSize(number, DelimitedSize(1, v.Bytes().size()));
  } else if constexpr (WireOf<V>() == kVarint) {
    return TagSize(number) + VarintSize(VarintOf(v));
  } else if constexpr (WireOf<V>() == kFixed64) {
    return TagSize(number) + 8;
  } else {
    return DelimitedSize(number, BytesOf(v).size());
  }
}

template <bool kPlatform, typename V>
std::size_t EntrySize(const std::string& key, const V& value) {
  std::size_t n = DelimitedSize(1, key.size());
  if constexpr (kIsOptional<V>) {
    if (value) n += PresentSize<kPlatform>(2, *value);
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    if (!value.IsEmpty()) n += PresentSize<kPlatform>(2, value);
  } else {
    n += PresentSize<kPlatform>(2, value);
  }
  return n;
}

template <bool kPlatform, typename V>
std::size_t FieldSize(int number, const V& v) {
  if constexpr (kIsOptional<V>) {
    return v ? PresentSize<kPlatform>(number, *v) : 0;
  } else if constexpr (kIsVector<V>) {
    std::size_t n = 0;
    for (const auto& e : v) n += PresentSize<kPlatform>(number, e);
    return n;
  } else if constexpr (kIsMap<V>) {
    std::size_t n = 0;
    for (const auto& [key, value] : v) {
      n += DelimitedSize(number, EntrySize<kPlatform>(key, value));
    }
    return n;
  } else if constexpr (Record<V> || MessageLeaf<V>) {
    return PresentSize<kPlatform>(number, v);
  } else if constexpr (std::is_same_v<V, RawJSON> && kPlatform) {
    return v.IsPresent() ? PresentSize<kPlatform>(number, v) : 0;
  } else {
    return !kPlatform && IsZero(v) ? 0 : PresentSize<kPlatform>(number, v);
  }
}

template <Record T>
std::size_t BodySizeImpl(const T& rec) {
  std::size_t n = 0;
  ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (!kIsRemainder<V>) {
      if (f.tag > 0) n += FieldSize<kWritesZero<T>>(f.tag, f.Get(rec));
    }
  });
  return n;
}

// ---- writing ----

template <bool kPlatform, typename V>
char* WritePresent(char* end, int number, const V& v) {
  if constexpr (Record<V>) {
    return PutDelimitedHeader(WriteBody(end, v), end, number);
  } else if constexpr (MessageLeaf<V>) {
    return PutDelimitedHeader(Codec<V>::ProtoWrite(end, v), end, number);
  } else if constexpr (std::is_same_v<V, RawJSON> && kPlatform) {
    return PutDelimitedHeader(PutDelimited(end, 1, v.Bytes()), end, number);
  } else if constexpr (WireOf<V>() == kVarint) {
    return PutTag(PutVarint(end, VarintOf(v)), number, kVarint);
  } else if constexpr (WireOf<V>() == kFixed64) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 7; i >= 0; --i) *--end = static_cast<char>(bits >> (8 * i));
    return PutTag(end, number, kFixed64);
  } else {
    return PutDelimited(end, number, BytesOf(v));
  }
}

template <bool kPlatform, typename V>
char* WriteEntry(char* end, const std::string& key, const V& value) {
  char* p = end;
  if constexpr (kIsOptional<V>) {
    if (value) p = WritePresent<kPlatform>(p, 2, *value);
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    if (!value.IsEmpty()) p = WritePresent<kPlatform>(p, 2, value);
  } else {
    p = WritePresent<kPlatform>(p, 2, value);
  }
  return PutDelimited(p, 1, key);
}

template <bool kPlatform, typename V>
char* WriteField(char* end, int number, const V& v) {
  if constexpr (kIsOptional<V>) {
    return v ? WritePresent<kPlatform>(end, number, *v) : end;
  } else if constexpr (kIsVector<V>) {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      end = WritePresent<kPlatform>(end, number, *it);
    return end;
  } else if constexpr (kIsMap<V>) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      end = PutDelimitedHeader(WriteEntry<kPlatform>(end, it->first, it->second), end, number);
    }
    return end;
  } else if constexpr (Record<V> || MessageLeaf<V>) {
    return WritePresent<kPlatform>(end, number, v);
  } else if constexpr (std::is_same_v<V, RawJSON> && kPlatform) {
    return v.IsPresent() ? WritePresent<kPlatform>(end, number, v) : end;
  } else {
    return !kPlatform && IsZero(v) ? end : WritePresent<kPlatform>(end, number, v);
  }
}

// The declaration indexes of T's fields, by descending field number.
template <Record T>
constexpr auto DescendingTags() {
  constexpr auto kFields = T::Fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  std::array<std::pair<int, std::size_t>, kCount> order{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((order[I] = {std::get<I>(kFields).tag, I}), ...);
  }
  (std::make_index_sequence<kCount>());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a > b; });
  std::array<std::size_t, kCount> indexes{};
  for (std::size_t i = 0; i < kCount; ++i) indexes[i] = order[i].second;
  return indexes;
}

// Fields go out highest number first, so that the bytes read in ascending
// field number whatever the declaration order.
template <Record T>
char* WriteBodyImpl(char* end, const T& rec) {
  static constexpr auto kFields = T::Fields();
  static constexpr auto kOrder = DescendingTags<T>();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<kOrder[I]>(kFields);
          using V = typename std::decay_t<decltype(f)>::value_type;
          if constexpr (!kIsRemainder<V>) {
            if (f.tag > 0) end = WriteField<kWritesZero<T>>(end, f.tag, f.Get(rec));
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kOrder.size()>());
  return end;
}

// ---- reading ----

// The allowance of the Unmarshal running on this thread (none outside one).
struct DecodeBudget {
  std::size_t left = kMaxDecodedBytes;
};
inline thread_local DecodeBudget* current_budget = nullptr;

// Takes `bytes` from the allowance; ErrTooLarge once it is spent.
inline Result<void> Spend(std::size_t bytes) {
  DecodeBudget* budget = current_budget;
  if (budget == nullptr) return {};
  if (bytes > budget->left) return Fail(ErrTooLarge);
  budget->left -= bytes;
  return {};
}

// Room for one more element, paid for: a full vector doubles, as it would
// on its own, and the new room is taken from the allowance.
template <typename E>
Result<void> MakeRoom(std::vector<E>& v) {
  if (v.size() < v.capacity()) return {};
  const std::size_t more = std::max<std::size_t>(1, v.capacity());
  if (auto spent = Spend(more * sizeof(E)); !spent) return spent;
  v.reserve(v.capacity() + more);
  return {};
}

// One value of V from the input, the tag (of wire type `wire`) just read.
template <bool kPlatform, typename V>
Result<void> ReadOne(Input& in, V& v, int depth) {
  if constexpr (Record<V> || MessageLeaf<V> || (std::is_same_v<V, RawJSON> && kPlatform)) {
    auto body = in.Delimited();
    if (!body) return Fail(body.error());
    if (depth >= kMaxDepth) return Fail(ErrTooDeep);
    if constexpr (Record<V>) {
      return ReadBody(*body, v, depth + 1);
    } else if constexpr (MessageLeaf<V>) {
      return Codec<V>::ProtoRead(*body, v, depth + 1);
    } else {
      return ReadWrappedRaw(*body, v);
    }
  } else if constexpr (WireOf<V>() == kVarint) {
    auto n = in.Varint();
    if (!n) return Fail(n.error());
    if constexpr (std::is_same_v<V, bool>) {
      v = *n != 0;
    } else {
      v = static_cast<V>(*n);
    }
    return {};
  } else if constexpr (WireOf<V>() == kFixed64) {
    auto n = in.Fixed64();
    if (!n) return Fail(n.error());
    v = std::bit_cast<V>(*n);
    return {};
  } else {
    auto bytes = in.Delimited();
    if (!bytes) return Fail(bytes.error());
    if constexpr (std::is_same_v<V, RawJSON> || std::is_same_v<V, Bytes>) {
      v = V(std::string(*bytes));
    } else {
      v.assign(bytes->data(), bytes->size());
    }
    return {};
  }
}

// A packed run of integers (accepted for sequences of integers).
template <typename V>
Result<void> ReadPacked(Input& in, std::vector<V>& v) {
  auto body = in.Delimited();
  if (!body) return Fail(body.error());
  Input run(*body);
  while (!run.Done()) {
    auto n = run.Varint();
    if (!n) return Fail(n.error());
    if (auto room = MakeRoom(v); !room) return room;
    v.push_back(static_cast<V>(*n));
  }
  return {};
}

template <bool kPlatform, typename V>
Result<void> ReadEntry(Input& in, V& map, int depth) {
  auto body = in.Delimited();
  if (!body) return Fail(body.error());
  std::string key;
  typename V::mapped_type value{};
  Input entry(*body);
  while (!entry.Done()) {
    auto tag = entry.Varint();
    if (!tag) return Fail(tag.error());
    const auto number = static_cast<std::int32_t>(*tag >> 3);
    Result<void> ok;
    if (number == 1) {
      ok = ReadOne<kPlatform>(entry, key, depth);
    } else if (number == 2) {
      if constexpr (kIsOptional<typename V::mapped_type>) {
        if (!value) value.emplace();
        ok = ReadOne<kPlatform>(entry, *value, depth);
      } else {
        ok = ReadOne<kPlatform>(entry, value, depth);
      }
    } else {
      ok = entry.Skip(static_cast<unsigned>(*tag & 7));
    }
    if (!ok) return ok;
  }
  map.insert_or_assign(std::move(key), std::move(value));
  return {};
}

template <bool kPlatform, typename V>
Result<void> ReadField(Input& in, V& v, unsigned wire, std::string_view name, int depth) {
  if constexpr (kIsVector<V>) {
    if constexpr (kIsInteger<typename V::value_type>) {
      if (wire == kLengthDelimited) return ReadPacked(in, v);
    }
  }
  constexpr WireType kWire = kIsMap<V> ? kLengthDelimited : WireOf<V>();
  if (wire != kWire) return Fail(WrongWireTypeError(wire, name));
  if constexpr (kIsOptional<V>) {
    if (!v) v.emplace();
    return ReadOne<kPlatform>(in, *v, depth);
  } else if constexpr (kIsVector<V>) {
    if (auto room = MakeRoom(v); !room) return room;
    return ReadOne<kPlatform>(in, v.emplace_back(), depth);
  } else if constexpr (kIsMap<V>) {
    // A map node holds the pair and a few pointers besides.
    if (auto spent = Spend(sizeof(typename V::value_type) + 4 * sizeof(void*)); !spent) {
      return spent;
    }
    return ReadEntry<kPlatform>(in, v, depth);
  } else {
    return ReadOne<kPlatform>(in, v, depth);
  }
}

template <typename V>
constexpr bool IsRecordSequence() {
  if constexpr (kIsVector<V>) {
    return Record<typename V::value_type>;
  } else {
    return false;
  }
}

template <Record T>
constexpr bool HasRecordSequence() {
  using Fields = decltype(T::Fields());
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (IsRecordSequence<typename std::tuple_element_t<I, Fields>::value_type>() || ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>());
}

// Sequences of records grow once: a quick pass over the body's tags counts
// their elements first, which costs less than moving large records (some
// are kilobytes) each time a vector grows. Malformed input ends the count;
// the decoding pass reports it.
template <Record T>
void ReserveRecordSequences(std::string_view data, T& rec) {
  static constexpr auto kFields = T::Fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  std::array<std::size_t, kCount> counts{};
  Input in(data);
  while (!in.Done()) {
    auto tag = in.Varint();
    if (!tag) break;
    const auto wire = static_cast<unsigned>(*tag & 7);
    const auto number = static_cast<std::int32_t>(*tag >> 3);
    if (wire == kLengthDelimited) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              using V = typename std::tuple_element_t<I, decltype(kFields)>::value_type;
              if constexpr (IsRecordSequence<V>()) {
                if (std::get<I>(kFields).tag > 0 && std::get<I>(kFields).tag == number) ++counts[I];
              }
            }(),
            ...);
      }
      (std::make_index_sequence<kCount>());
    }
    if (!in.Skip(wire)) break;
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using V = typename std::tuple_element_t<I, decltype(kFields)>::value_type;
          if constexpr (IsRecordSequence<V>()) {
            auto& v = std::get<I>(kFields).Get(rec);
            // Paid for like any growth; past the allowance nothing is
            // reserved, and the decoding pass refuses the elements.
            const std::size_t wanted = v.size() + counts[I];
            if (counts[I] > 1 && wanted > v.capacity() &&
                Spend((wanted - v.capacity()) * sizeof(typename V::value_type))) {
              v.reserve(wanted);
            }
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kCount>());
}

// Field I of T read from the input, its tag (of wire type `wire`) just read.
template <Record T, std::size_t I>
Result<void> ReadFieldAt(Input& in, T& rec, unsigned wire, int depth) {
  static constexpr auto kFields = T::Fields();
  const auto& f = std::get<I>(kFields);
  return ReadField<kWritesZero<T>>(in, f.Get(rec), wire, f.name, depth);
}

// T's field readers indexed by field number, so that a tag finds its field
// in one step rather than by comparing it with every declared number.
template <Record T>
struct FieldReaders {
  using Reader = Result<void> (*)(Input&, T&, unsigned, int);
  static constexpr auto kFields = T::Fields();
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;

  static constexpr int MaxTag() {
    int max = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((max = std::max(max, std::get<I>(kFields).tag)), ...);
    }
    (std::make_index_sequence<kCount>());
    return max;
  }
  static constexpr int kMaxTag = MaxTag();

  static constexpr std::array<Reader, kMaxTag + 1> Table() {
    std::array<Reader, kMaxTag + 1> table{};
    // Backwards, so that the first declaration of a number wins.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr std::size_t kIndex = kCount - 1 - I;
            using V = typename std::tuple_element_t<kIndex, decltype(kFields)>::value_type;
            if constexpr (!kIsRemainder<V>) {
              constexpr int kTag = std::get<kIndex>(kFields).tag;
              if constexpr (kTag > 0) table[kTag] = &ReadFieldAt<T, kIndex>;
            }
          }(),
          ...);
    }
    (std::make_index_sequence<kCount>());
    return table;
  }
  static constexpr std::array<Reader, kMaxTag + 1> kTable = Table();
};

template <Record T>
Result<void> ReadBodyImpl(std::string_view data, T& rec, int depth) {
  if constexpr (HasRecordSequence<T>()) ReserveRecordSequences(data, rec);
  using Readers = FieldReaders<T>;
  Input in(data);
  while (!in.Done()) {
    auto tag = in.Varint();
    if (!tag) return Fail(tag.error());
    const auto wire = static_cast<unsigned>(*tag & 7);
    const auto number = static_cast<std::int32_t>(*tag >> 3);
    if (wire == kEndGroup) return Fail(EndGroupError(T::kRecordName));
    if (number <= 0) return Fail(IllegalTagError(T::kRecordName, number, *tag));
    const typename Readers::Reader read =
        number <= Readers::kMaxTag ? Readers::kTable[static_cast<std::size_t>(number)] : nullptr;
    if (auto ok = read != nullptr ? read(in, rec, wire, depth) : in.Skip(wire); !ok) return ok;
  }
  return {};
}

template <Record T>
std::size_t BodySize(const T& rec) {
  if constexpr (Separate<T>) {
    return T::RecordProtoSize(rec);
  } else {
    return BodySizeImpl(rec);
  }
}

template <Record T>
char* WriteBody(char* end, const T& rec) {
  if constexpr (Separate<T>) {
    return T::RecordProtoWrite(end, rec);
  } else {
    return WriteBodyImpl(end, rec);
  }
}

template <Record T>
Result<void> ReadBody(std::string_view data, T& rec, int depth) {
  if constexpr (Separate<T>) {
    return T::RecordProtoRead(data, rec, depth);
  } else {
    return ReadBodyImpl(data, rec, depth);
  }
}

Error BufferTooSmall(std::size_t need, std::size_t have);

}  // namespace detail

// ---- the operations ----

template <Record T>
std::size_t Size(const T& rec) {
  return detail::BodySize(rec);
}

// Encodes into the end of `buffer`, writing backwards; returns the number of
// bytes written. Fails when the buffer is smaller than Size(rec).
template <Record T>
Result<std::size_t> MarshalToSizedBuffer(const T& rec, std::span<char> buffer) {
  const std::size_t size = Size(rec);
  if (buffer.size() < size) return Fail(detail::BufferTooSmall(size, buffer.size()));
  char* end = buffer.data() + buffer.size();
  return static_cast<std::size_t>(end - detail::WriteBody(end, rec));
}

// Encodes into the first Size(rec) bytes of `buffer`.
template <Record T>
Result<std::size_t> MarshalTo(const T& rec, std::span<char> buffer) {
  const std::size_t size = Size(rec);
  if (buffer.size() < size) return Fail(detail::BufferTooSmall(size, buffer.size()));
  detail::WriteBody(buffer.data() + size, rec);
  return size;
}

template <Record T>
std::string Marshal(const T& rec) {
  std::string out(Size(rec), '\0');
  detail::WriteBody(out.data() + out.size(), rec);
  return out;
}

// Decodes `data` into `rec` without clearing it first (see the header
// comment); call Reset before for a fresh record.
template <Record T>
Result<void> Unmarshal(std::string_view data, T& rec) {
  detail::DecodeBudget budget;
  detail::DecodeBudget* outer = std::exchange(detail::current_budget, &budget);
  Result<void> read = detail::ReadBody(data, rec, 0);
  detail::current_budget = outer;
  return read;
}

}  // namespace jw::record::proto

// Inside JW_RECORD_DEFINE: the protobuf operations of a separate record.
#define JW_RECORD_DEFINE_PROTO(T)                                                   \
  std::size_t T::RecordProtoSize(const T& rec) {                                    \
    return ::jw::record::proto::detail::BodySizeImpl(rec);                          \
  }                                                                                 \
  char* T::RecordProtoWrite(char* end, const T& rec) {                              \
    return ::jw::record::proto::detail::WriteBodyImpl(end, rec);                    \
  }                                                                                 \
  ::jw::Result<void> T::RecordProtoRead(std::string_view data, T& rec, int depth) { \
    return ::jw::record::proto::detail::ReadBodyImpl(data, rec, depth);             \
  }
