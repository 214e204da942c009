// Records: plain value types that declare their fields once.
//
// A record is a struct with a type name and a field list:
//
//   struct OperationSpec {
//     std::string Procedure;
//     record::RawJSON Arguments;
//     bool Cancel = false;
//
//     static constexpr std::string_view kRecordName = "OperationSpec";
//     static constexpr auto Fields() {
//       return std::tuple(
//           record::Field("Procedure", "procedure", &OperationSpec::Procedure, record::OmitEmpty),
//           record::Field("Arguments", "arguments", &OperationSpec::Arguments, record::OmitEmpty),
//           record::Field("Cancel", "cancel", &OperationSpec::Cancel, record::OmitEmpty));
//     }
//   };
//
// Everything else is derived from that list: JSON text and documents in the
// Kubernetes conventions (ToJsonText, FromJsonText, ToJson, FromJson), the
// debug text (String), equality (Equal), difference lines (Diff) and Reset.
// Copying a record is a deep copy, because every field is a value.
//
// Field values may be: bool, integers, double, std::string (and aliases of
// it), RawJSON, records, std::optional<T> (an optional reference: absent is
// not written, decodes from null), std::vector<T>, std::map<std::string, T>,
// nlohmann::json (the "remainder": members the record does not declare are
// kept there and written back), and any type with a record::Codec.
//
// Flags:
//   OmitEmpty  the key is left out when the value is empty (false, 0, "",
//              absent optional, empty sequence or map, empty RawJSON, a leaf
//              whose codec calls itself empty). Records are never empty.
//   Inline     an embedded record whose keys appear in the parent object
//              (TypeMeta, CommonStatus).
//   Required   a resource cannot work without this field: its schema lists
//              the key as required (and a text as not empty). Decoding does
//              not check it, so objects written before it was required
//              still read.
//
// A field may carry a description, one short sentence for people reading
// the schema (`kubectl explain`):
//   record::Field("Procedure", "procedure", &T::Procedure, record::OmitEmpty)
//       .Tag(1).Doc("Name of the procedure to run.")
//
// Decoding is strict about types (a string where a number belongs is an
// error, a fraction for an integer too), ignores unknown members (unless the
// record has a remainder field), accepts null for any field (zero value; an
// optional becomes absent; a RawJSON keeps the literal null), and keeps
// duplicate keys' last value. Errors are values; nothing throws.
//
// Debug text (String), for example
//   &OperationSpec{Procedure:deploy,Arguments:[123 125],Cancel:false,}
// "&" + type name + "{" + "Name:value," per field + "}"; a record held by
// value (embedded, a sequence element) prints without "&"; an absent
// optional prints "nil"; a present optional scalar prints "*" + value; raw
// JSON prints its bytes in decimal ("[123 125]"); a sequence prints
// "[]Type{elem,elem,}"; a map prints "map[string]Type{key: value,}" with
// keys ascending. Remainder fields are not part of the text.
//
// Difference lines (Diff(newer, older)): one line per differing leaf,
// "Path: newer != older". The path is the chain of Go-style field names
// joined by "." from the record's own fields, embedded records included
// ("Status.CommonStatus.Phase", "ObjectMeta.Labels"). Sequences, maps, raw
// JSON and scalars are leaves compared as a whole; optional records are
// followed into when both sides are present, otherwise the absent side
// prints as "<nil pointer>". ContentsLine(rec) is the comparison against
// nothing: the full text followed by " != <nil pointer>".
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error/error.h"
#include "utils/record/json_reader.h"
#include "utils/record/json_writer.h"
#include "utils/record/raw_json.h"

namespace jw::record {

inline constexpr unsigned OmitEmpty = 1u << 0;
inline constexpr unsigned Inline = 1u << 1;
inline constexpr unsigned Required = 1u << 2;

// One declared field: Go-style name, JSON key, member, flags, the protobuf
// field number (0 when the field has none) and its description.
template <typename Owner, typename T>
struct FieldInfo {
  using value_type = T;

  std::string_view name;
  std::string_view key;
  T Owner::*member;
  unsigned flags = 0;
  int tag = 0;
  std::string_view doc;

  constexpr FieldInfo Tag(int number) const {
    FieldInfo copy = *this;
    copy.tag = number;
    return copy;
  }
  constexpr FieldInfo Doc(std::string_view text) const {
    FieldInfo copy = *this;
    copy.doc = text;
    return copy;
  }
  constexpr bool Has(unsigned flag) const { return (flags & flag) == flag; }
  template <typename R>
  const T& Get(const R& rec) const {
    return rec.*member;
  }
  template <typename R>
  T& Get(R& rec) const {
    return rec.*member;
  }
};

template <typename Owner, typename T>
constexpr FieldInfo<Owner, T> Field(std::string_view name, std::string_view key, T Owner::*member,
                                    unsigned flags = 0) {
  return FieldInfo<Owner, T>{name, key, member, flags, 0, {}};
}

template <typename T>
concept Record = requires {
  T::Fields();
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// A record compiled once, in its own unit (JW_RECORD_SEPARATE in the
// declaration, JW_RECORD_DEFINE in one source file). Other units call its
// operations instead of instantiating them again, which keeps a large tree
// of records cheap to compile.
template <typename T>
concept Separate = Record<T> && requires {
  T::kSeparate;
};

// Leaf codecs. Specialise Codec<T> for a new leaf type with:
//   static std::string Name();                       // type name in texts
//   static bool Empty(const T&);                      // for OmitEmpty
//   static void Write(Writer&, const T&);
//   static Result<void> Read(Reader&, T&);           // never sees null
//   static void Text(std::string&, const T&);        // debug text
//   static constexpr bool kReadsNull = false;        // true: Read sees null
// Equality uses operator==.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "string"; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Result<void> Read(Reader& r, std::string& v) { return r.ReadString(v); }
  static void Text(std::string& out, const std::string& v) { out += v; }
};

template <>
struct Codec<bool> {
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "bool"; }
  static bool Empty(bool v) { return !v; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Result<void> Read(Reader& r, bool& v) {
    auto b = r.ReadBool();
    if (!b) return Fail(b.error());
    v = *b;
    return {};
  }
  static void Text(std::string& out, bool v) { out += v ? "true" : "false"; }
};

namespace detail {
Result<std::int64_t> ParseInt(std::string_view number, std::int64_t min, std::int64_t max,
                              std::string_view type);
Result<std::uint64_t> ParseUint(std::string_view number, std::uint64_t max, std::string_view type);
Result<double> ParseDouble(std::string_view number);
void AppendDouble(std::string& out, double v);
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr bool kReadsNull = false;
  static std::string Name() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static bool Empty(T v) { return v == 0; }
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Result<void> Read(Reader& r, T& v) {
    auto text = r.ReadNumber();
    if (!text) return Fail(text.error());
    if constexpr (std::is_signed_v<T>) {
      auto n = detail::ParseInt(*text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                Name());
      if (!n) return Fail(n.error());
      v = static_cast<T>(*n);
    } else {
      auto n = detail::ParseUint(*text, std::numeric_limits<T>::max(), Name());
      if (!n) return Fail(n.error());
      v = static_cast<T>(*n);
    }
    return {};
  }
  static void Text(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Codec<double> {
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "float64"; }
  static bool Empty(double v) { return v == 0; }
  static void Write(Writer& w, double v) { w.Double(v); }
  static Result<void> Read(Reader& r, double& v) {
    auto text = r.ReadNumber();
    if (!text) return Fail(text.error());
    auto d = detail::ParseDouble(*text);
    if (!d) return Fail(d.error());
    v = *d;
    return {};
  }
  static void Text(std::string& out, double v) { detail::AppendDouble(out, v); }
};

template <>
struct Codec<RawJSON> {
  static constexpr bool kReadsNull = true;  // a literal null is a value to keep
  static std::string Name() { return "json.RawMessage"; }
  static bool Empty(const RawJSON& v) { return v.IsEmpty(); }
  static void Write(Writer& w, const RawJSON& v) {
    if (v.IsEmpty()) {
      w.Null();
    } else {
      w.Raw(v.Bytes());
    }
  }
  static Result<void> Read(Reader& r, RawJSON& v) {
    auto raw = r.ReadRaw();
    if (!raw) return Fail(raw.error());
    v = RawJSON(std::string(*raw));
    return {};
  }
  static void Text(std::string& out, const RawJSON& v);
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
constexpr bool kIsOptional = IsOptional<T>::value;
template <typename T>
constexpr bool kIsVector = IsVector<T>::value;
template <typename T>
constexpr bool kIsMap = IsStringMap<T>::value;
template <typename T>
constexpr bool kIsRemainder = std::is_same_v<T, nlohmann::json>;

// Calls fn(field) for each declared field of T, in order.
template <Record T, typename Fn>
void ForEachField(Fn&& fn) {
  static constexpr auto kFields = T::Fields();
  std::apply([&](const auto&... f) { (fn(f), ...); }, kFields);
}

// Calls fn(field) in order until it returns true; returns whether one did.
template <Record T, typename Fn>
bool AnyField(Fn&& fn) {
  static constexpr auto kFields = T::Fields();
  return std::apply([&](const auto&... f) { return (fn(f) || ...); }, kFields);
}

template <typename T>
std::string TypeName() {
  if constexpr (Record<T>) {
    return std::string(T::kRecordName);
  } else if constexpr (kIsOptional<T>) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (kIsRemainder<T>) {
    return "json";
  } else {
    return Codec<T>::Name();
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (Record<T>) {
    return false;
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (kIsVector<T> || kIsMap<T>) {
    return v.empty();
  } else if constexpr (kIsRemainder<T>) {
    return v.is_null() || v.empty();
  } else {
    return Codec<T>::Empty(v);
  }
}

// ---- encoding ----

template <typename T>
void WriteValue(Writer& w, const T& v);

template <Record T>
void WriteFields(Writer& w, const T& rec);

template <Record T>
void WriteFieldsImpl(Writer& w, const T& rec) {
  ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    const V& value = f.Get(rec);
    if constexpr (Record<V>) {
      if (f.Has(Inline)) {
        WriteFields(w, value);
        return;
      }
    }
    if constexpr (kIsRemainder<V>) {
      if (!value.is_object()) return;
      for (const auto& [key, member] : value.items()) {
        w.Key(key);
        w.Raw(member.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    } else {
      if (f.Has(OmitEmpty) && IsEmpty(value)) return;
      w.Key(f.key);
      WriteValue(w, value);
    }
  });
}

template <Record T>
void WriteFields(Writer& w, const T& rec) {
  if constexpr (Separate<T>) {
    T::RecordWriteFields(w, rec);
  } else {
    WriteFieldsImpl(w, rec);
  }
}

template <typename T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (Record<T>) {
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (kIsVector<T>) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (kIsMap<T>) {
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    Codec<T>::Write(w, v);
  }
}

// ---- decoding ----

// The keys from the document root to the value being decoded, for errors.
struct DecodePath {
  std::vector<std::string_view> keys;
  std::string Text() const;
};

Error TypeError(Reader& r, const DecodePath& path, std::string_view type);
Error ValueError(const DecodePath& path, const Error& cause);
Result<void> CaptureRemainder(Reader& r, nlohmann::json& remainder, std::string_view key);

template <typename T>
Result<void> ReadValue(Reader& r, T& v, DecodePath& path);

// Decodes the member `key` into the matching field of `rec` (looking into
// inline records). Returns false when no field has that key.
template <Record T>
bool ReadMember(Reader& r, T& rec, std::string_view key, DecodePath& path, Result<void>& result);

template <Record T>
bool ReadMemberImpl(Reader& r, T& rec, std::string_view key, DecodePath& path,
                    Result<void>& result) {
  return AnyField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (kIsRemainder<V>) {
      return false;
    } else {
      if constexpr (Record<V>) {
        if (f.Has(Inline)) return ReadMember(r, f.Get(rec), key, path, result);
      }
      if (f.key != key) return false;
      path.keys.push_back(f.key);
      result = ReadValue(r, f.Get(rec), path);
      path.keys.pop_back();
      return true;
    }
  });
}

template <Record T>
bool ReadMember(Reader& r, T& rec, std::string_view key, DecodePath& path, Result<void>& result) {
  if constexpr (Separate<T>) {
    return T::RecordReadMember(r, rec, key, path, result);
  } else {
    return ReadMemberImpl(r, rec, key, path, result);
  }
}

template <Record T>
nlohmann::json* RemainderOf(T& rec) {
  nlohmann::json* found = nullptr;
  ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (kIsRemainder<V>) found = &f.Get(rec);
  });
  return found;
}

template <Record T>
Result<void> ReadRecord(Reader& r, T& rec, DecodePath& path) {
  if (r.Peek() != JsonKind::kObject) return Fail(TypeError(r, path, T::kRecordName));
  if (auto ok = r.BeginObject(); !ok) return ok;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    Result<void> result;
    if (!ReadMember(r, rec, key, path, result)) {
      if (nlohmann::json* rest = RemainderOf(rec)) {
        result = CaptureRemainder(r, *rest, key);
      } else {
        result = r.Skip();
      }
    }
    if (!result) return result;
  }
}

template <typename T>
Result<void> ReadValue(Reader& r, T& v, DecodePath& path) {
  JsonKind kind = r.Peek();
  if constexpr (!Record<T> && !kIsOptional<T> && !kIsVector<T> && !kIsMap<T> && !kIsRemainder<T>) {
    if (kind == JsonKind::kNull && !Codec<T>::kReadsNull) {
      v = T{};
      return r.ReadNull();
    }
  } else {
    if (kind == JsonKind::kNull) {
      v = T{};
      return r.ReadNull();
    }
  }
  if constexpr (Record<T>) {
    return ReadRecord(r, v, path);
  } else if constexpr (kIsOptional<T>) {
    v.emplace();
    return ReadValue(r, *v, path);
  } else if constexpr (kIsVector<T>) {
    if (kind != JsonKind::kArray) return Fail(TypeError(r, path, TypeName<T>()));
    v.clear();
    if (auto ok = r.BeginArray(); !ok) return ok;
    while (true) {
      auto more = r.NextElement();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      if (auto ok = ReadValue(r, v.emplace_back(), path); !ok) return ok;
    }
  } else if constexpr (kIsMap<T>) {
    if (kind != JsonKind::kObject) return Fail(TypeError(r, path, TypeName<T>()));
    v.clear();
    if (auto ok = r.BeginObject(); !ok) return ok;
    std::string_view key;
    while (true) {
      auto more = r.NextMember(key);
      if (!more) return Fail(more.error());
      if (!*more) return {};
      auto& slot = v[std::string(key)];
      slot = {};
      if (auto ok = ReadValue(r, slot, path); !ok) return ok;
    }
  } else if constexpr (kIsRemainder<T>) {
    auto raw = r.ReadRaw();
    if (!raw) return Fail(raw.error());
    v = nlohmann::json::parse(*raw, nullptr, false);
    return {};
  } else {
    if (kind == JsonKind::kInvalid || kind == JsonKind::kEnd) {
      return Fail(r.SyntaxError("value"));
    }
    auto ok = Codec<T>::Read(r, v);
    if (!ok) {
      if (kind == JsonKind::kObject || kind == JsonKind::kArray || kind == JsonKind::kString ||
          kind == JsonKind::kNumber || kind == JsonKind::kBool) {
        return Fail(ValueError(path, ok.error()));
      }
      return ok;
    }
    return {};
  }
}

// ---- debug text ----

template <typename T>
void AppendText(std::string& out, const T& v);

template <Record T>
void AppendBodyImpl(std::string& out, const T& rec) {
  out += T::kRecordName;
  out += '{';
  ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (!kIsRemainder<V>) {
      out += f.name;
      out += ':';
      AppendText(out, f.Get(rec));
      out += ',';
    }
  });
  out += '}';
}

template <Record T>
void AppendBody(std::string& out, const T& rec) {
  if constexpr (Separate<T>) {
    T::RecordAppendBody(out, rec);
  } else {
    AppendBodyImpl(out, rec);
  }
}

template <typename T>
void AppendText(std::string& out, const T& v) {
  if constexpr (Record<T>) {
    AppendBody(out, v);
  } else if constexpr (kIsOptional<T>) {
    if (!v) {
      out += "nil";
    } else {
      out += Record<typename T::value_type> ? "&" : "*";
      AppendText(out, *v);
    }
  } else if constexpr (kIsVector<T>) {
    out += "[]";
    out += TypeName<typename T::value_type>();
    out += '{';
    for (const auto& e : v) {
      AppendText(out, e);
      out += ',';
    }
    out += '}';
  } else if constexpr (kIsMap<T>) {
    out += "map[string]";
    out += TypeName<typename T::mapped_type>();
    out += '{';
    for (const auto& [key, e] : v) {
      out += key;
      out += ": ";
      AppendText(out, e);
      out += ',';
    }
    out += '}';
  } else if constexpr (kIsRemainder<T>) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    Codec<T>::Text(out, v);
  }
}

// ---- equality and differences ----

template <typename T>
bool EqualValues(const T& a, const T& b);

template <Record T>
bool EqualFieldsImpl(const T& a, const T& b) {
  return !AnyField<T>([&](const auto& f) { return !EqualValues(f.Get(a), f.Get(b)); });
}

template <typename T>
bool EqualValues(const T& a, const T& b) {
  if constexpr (Separate<T>) {
    return T::RecordEqual(a, b);
  } else if constexpr (Record<T>) {
    return EqualFieldsImpl(a, b);
  } else if constexpr (kIsOptional<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || EqualValues(*a, *b);
  } else if constexpr (kIsVector<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!EqualValues(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (kIsMap<T>) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !EqualValues(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (kIsRemainder<T>) {
    return IsEmpty(a) ? IsEmpty(b) : a == b;
  } else {
    return a == b;
  }
}

inline constexpr std::string_view kNilPointer = "<nil pointer>";

std::string JoinPath(std::string_view path, std::string_view name);
void AddLine(std::vector<std::string>& lines, std::string_view path, std::string_view newer,
             std::string_view older);

template <typename T>
void DiffValues(std::vector<std::string>& lines, const std::string& path, const T& newer,
                const T& older);

template <Record T>
void DiffFieldsImpl(std::vector<std::string>& lines, const std::string& path, const T& newer,
                    const T& older) {
  ForEachField<T>([&](const auto& f) {
    DiffValues(lines, JoinPath(path, f.name), f.Get(newer), f.Get(older));
  });
}

template <typename T>
void DiffValues(std::vector<std::string>& lines, const std::string& path, const T& newer,
                const T& older) {
  if constexpr (Separate<T>) {
    T::RecordDiff(lines, path, newer, older);
  } else if constexpr (Record<T>) {
    DiffFieldsImpl(lines, path, newer, older);
  } else if constexpr (kIsOptional<T>) {
    if (newer && older) {
      DiffValues(lines, path, *newer, *older);
    } else if (newer.has_value() != older.has_value()) {
      // The present side prints as its value (a record as a reference, "&...").
      std::string text = Record<typename T::value_type> ? "&" : "";
      AppendText(text, newer ? *newer : *older);
      if (newer) {
        AddLine(lines, path, text, kNilPointer);
      } else {
        AddLine(lines, path, kNilPointer, text);
      }
    }
  } else {
    if (EqualValues(newer, older)) return;
    std::string a, b;
    AppendText(a, newer);
    AppendText(b, older);
    AddLine(lines, path, a, b);
  }
}

}  // namespace detail

// ---- the derived operations ----

template <Record T>
std::string ToJsonText(const T& rec) {
  Writer w;
  detail::WriteValue(w, rec);
  return w.Take();
}

// Appends the JSON text of `rec` to a writer (for embedding in a larger text).
template <Record T>
void WriteJson(Writer& w, const T& rec) {
  detail::WriteValue(w, rec);
}

// Decodes `text` into `rec`, which is reset first. On error `rec` holds
// what was decoded up to the error.
template <Record T>
Result<void> FromJsonText(std::string_view text, T& rec) {
  rec = T{};
  Reader r(text);
  detail::DecodePath path;
  if (auto ok = detail::ReadRecord(r, rec, path); !ok) return ok;
  return r.Finish();
}

// Decodes the next value of a reader into `rec` (reset first).
template <Record T>
Result<void> ReadJson(Reader& r, T& rec) {
  rec = T{};
  detail::DecodePath path;
  return detail::ReadRecord(r, rec, path);
}

template <Record T>
nlohmann::json ToJson(const T& rec) {
  return nlohmann::json::parse(ToJsonText(rec), nullptr, false);
}

template <Record T>
Result<void> FromJson(const nlohmann::json& doc, T& rec) {
  return FromJsonText(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), rec);
}

template <Record T>
std::string String(const T& rec) {
  std::string out = "&";
  detail::AppendBody(out, rec);
  return out;
}

// The debug text of any field value (a record held by value has no "&").
template <typename T>
std::string ValueText(const T& v) {
  std::string out;
  detail::AppendText(out, v);
  return out;
}

template <Record T>
bool Equal(const T& a, const T& b) {
  return detail::EqualValues(a, b);
}

template <Record T>
std::vector<std::string> Diff(const T& newer, const T& older) {
  std::vector<std::string> lines;
  detail::DiffValues(lines, std::string(), newer, older);
  return lines;
}

template <Record T>
std::string ContentsLine(const T& rec) {
  return String(rec) + " != " + std::string(detail::kNilPointer);
}

template <Record T>
void Reset(T& rec) {
  rec = T{};
}

// The field `member` of a record that may be absent (nullptr): the field's
// zero value when it is.
template <typename R, typename T>
const T& Get(const R* rec, T R::*member) {
  static const T kZero{};
  return rec != nullptr ? rec->*member : kZero;
}

// Members every record may inherit to offer the usual operations by name:
//   struct OperationSpec : record::Methods<OperationSpec> { ... };
template <typename Derived>
struct Methods {
  std::string String() const { return record::String(self()); }
  void Reset() { record::Reset(static_cast<Derived&>(*this)); }
  Derived DeepCopy() const { return self(); }
  void DeepCopyInto(Derived* out) const { *out = self(); }
  bool Equal(const Derived& other) const { return record::Equal(self(), other); }
  std::string ToJsonText() const { return record::ToJsonText(self()); }
  Result<void> FromJsonText(std::string_view text) {
    return record::FromJsonText(text, static_cast<Derived&>(*this));
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace jw::record

// Inside a record's declaration: its operations are compiled in one unit.
#define JW_RECORD_SEPARATE(T)                                                                      \
  static constexpr bool kSeparate = true;                                                          \
  static void RecordWriteFields(::jw::record::Writer& w, const T& rec);                            \
  static bool RecordReadMember(::jw::record::Reader& r, T& rec, std::string_view key,              \
                               ::jw::record::detail::DecodePath& path,                             \
                               ::jw::Result<void>& result);                                        \
  static void RecordAppendBody(std::string& out, const T& rec);                                    \
  static bool RecordEqual(const T& a, const T& b);                                                 \
  static void RecordDiff(std::vector<std::string>& lines, const std::string& path, const T& newer, \
                         const T& older);                                                          \
  static std::size_t RecordProtoSize(const T& rec);                                                \
  static char* RecordProtoWrite(char* end, const T& rec);                                          \
  static ::jw::Result<void> RecordProtoRead(std::string_view data, T& rec, int depth)

// In one source file, at global scope: the operations of a separate record.
// The file includes utils/record/proto.h, which defines the binary ones.
#define JW_RECORD_DEFINE(T)                                                                      \
  void T::RecordWriteFields(::jw::record::Writer& w, const T& rec) {                             \
    ::jw::record::detail::WriteFieldsImpl(w, rec);                                               \
  }                                                                                              \
  bool T::RecordReadMember(::jw::record::Reader& r, T& rec, std::string_view key,                \
                           ::jw::record::detail::DecodePath& path, ::jw::Result<void>& result) { \
    return ::jw::record::detail::ReadMemberImpl(r, rec, key, path, result);                      \
  }                                                                                              \
  void T::RecordAppendBody(std::string& out, const T& rec) {                                     \
    ::jw::record::detail::AppendBodyImpl(out, rec);                                              \
  }                                                                                              \
  bool T::RecordEqual(const T& a, const T& b) {                                                  \
    return ::jw::record::detail::EqualFieldsImpl(a, b);                                          \
  }                                                                                              \
  void T::RecordDiff(std::vector<std::string>& lines, const std::string& path, const T& newer,   \
                     const T& older) {                                                           \
    ::jw::record::detail::DiffFieldsImpl(lines, path, newer, older);                             \
  }                                                                                              \
  JW_RECORD_DEFINE_PROTO(T)
