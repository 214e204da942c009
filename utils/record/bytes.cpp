#include "utils/record/bytes.h"

#include <array>
#include <cstdint>

namespace jw::record {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) |
                      std::uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = std::uint8_t(data[i]) << 16;
    if (rest == 2) n |= std::uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return Fail("illegal base64 data: wrong length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return Fail(Errorf("illegal base64 data: unexpected {:?}", c));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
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
