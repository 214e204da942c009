#include "utils/record/bytes.h"

#include <cstdint>

namespace jw::record {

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
