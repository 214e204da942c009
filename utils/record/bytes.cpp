#include "utils/record/bytes.h"

#include <cstdint>

#include "utils/encoding/base64.h"

namespace jw::record {

// Declared beside the codec, which writes through them; the one base64 of
// the tree is utils/encoding.
std::string Base64Encode(std::string_view data) {
  return jw::Base64Encode(data);
}

Result<std::string> Base64Decode(std::string_view text) {
  return jw::Base64Decode(text);
}

Result<void> Codec<Bytes>::Read(Reader& r, Bytes& v) {
  std::string text;
  if (auto ok = r.ReadString(text); !ok) return ok;
  auto data = Base64Decode(text);
  if (!data) return Fail(data.error());
  v = Bytes(std::move(*data));
  return {};
}

void Codec<Bytes>::Text(std::string& out, const Bytes& v) {
  out += '[';
  bool first = true;
  for (char c : v.Data()) {
    if (!first) out += ' ';
    first = false;
    out += std::to_string(static_cast<std::uint8_t>(c));
  }
  out += ']';
}

}  // namespace jw::record
