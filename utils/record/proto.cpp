/*
 * Out-of-line half of the protobuf codec: the shared error values, the slower reader steps and the
 * message builders that the header's templates call. A decoding loop reads a tag, splits it into
 * wire type (low three bits) and field number, then either decodes the value or hands the wire
 * type to Skip. Failures come back as values, and the input position is not rewound.
 */
#include "utils/record/proto.h"

#include <fmt/format.h>

namespace jw::record::proto {

const Error ErrIntOverflow = Error::Sentinel("proto: integer overflow");
const Error ErrInvalidLength = Error::Sentinel("proto: negative length found during unmarshaling");
const Error ErrUnexpectedEndOfGroup = Error::Sentinel("proto: unexpected end of group");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrTooDeep =
    Error::Sentinel(fmt::format("proto: messages nested deeper than {} levels", kMaxDepth));
const Error ErrTooLarge = Error::Sentinel(
    fmt::format("proto: elements of sequences and maps take more than {} bytes", kMaxDecodedBytes));

Result<std::uint64_t> Input::Fixed64() {
  if (end_ - pos_ < 8) return Fail(ErrUnexpectedEOF);
  std::uint64_t v = 0;
  // Least significant byte first: 01 02 followed by six zeros gives 0x0201. The unsigned char step
  // keeps a byte such as 0x80 from sign-extending over the higher bits.
  for (int i = 0; i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(pos_[i])) << (8 * i);
  pos_ += 8;
  return v;
}

Result<void> Input::Skip(unsigned wire) {
  // Groups nest: count them, so a skipped group ends at its own end tag.
  int groups = 0;
  while (true) {
    switch (wire) {
      case kVarint:
        if (auto v = Varint(); !v) return Fail(v.error());
        break;
      case kFixed64:
      case kFixed32: {
        const std::ptrdiff_t width = wire == kFixed64 ? 8 : 4;
        if (end_ - pos_ < width) return Fail(ErrUnexpectedEOF);
        pos_ += width;
        break;
      }
      case kLengthDelimited:
        if (auto v = Delimited(); !v) return Fail(v.error());
        break;
      case kStartGroup:
        ++groups;
        break;
      case kEndGroup:
        if (groups == 0) return Fail(ErrUnexpectedEndOfGroup);
        --groups;
        break;
      default:
        return Fail(fmt::format("proto: illegal wireType {}", wire));
    }
    // Outside a group one value is enough. After a start tag, the bytes 08 05 0c read as a varint
    // tag, its value 5, then an end tag that brings the count back to 0.
    if (groups == 0) return {};
    auto tag = Varint();
    if (!tag) return Fail(tag.error());
    wire = static_cast<unsigned>(*tag & 7);
  }
}

Error EndGroupError(std::string_view message) {
  return Error(fmt::format("proto: {}: wiretype end group for non-group", message));
}

Error IllegalTagError(std::string_view message, std::int32_t number, std::uint64_t tag) {
  return Error(fmt::format("proto: {}: illegal tag {} (wire type {})", message, number, tag));
}

Error WrongWireTypeError(unsigned wire, std::string_view field) {
  return Error(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
}

namespace detail {

// A body without field 1 succeeds and leaves `v` as it was; if field 1 repeats, the last one wins.
Result<void> ReadWrappedRaw(std::string_view body, RawJSON& v) {
  Input in(body);
  while (!in.Done()) {
    auto tag = in.Varint();
    if (!tag) return Fail(tag.error());
    const auto wire = static_cast<unsigned>(*tag & 7);
    const auto number = static_cast<std::int32_t>(*tag >> 3);
    if (wire == kEndGroup) return Fail(EndGroupError("FieldsV1"));
    // Tag 0x0a gives number 1 and wire type 2, while 0x02 gives number 0 and is refused here.
    if (number <= 0) return Fail(IllegalTagError("FieldsV1", number, *tag));
    if (number != 1) {
      if (auto ok = in.Skip(wire); !ok) return ok;
      continue;
    }
    if (wire != kLengthDelimited) return Fail(WrongWireTypeError(wire, "Raw"));
    auto bytes = in.Delimited();
    if (!bytes) return Fail(bytes.error());
    v = RawJSON(std::string(*bytes));
  }
  return {};
}

// Callers check the size before writing, so the buffer is still untouched when this is returned.
Error BufferTooSmall(std::size_t need, std::size_t have) {
  return Error(fmt::format("proto: buffer of {} bytes for an encoding of {}", have, need));
}

}  // namespace detail

}  // namespace jw::record::proto
