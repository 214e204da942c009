/*
 * Converts bytes to and from base64 text in the standard alphabet. Encoding takes three bytes at a
 * time and pads the last group; decoding looks up each character in a table built at compile time
 * and collects six bits per character until a byte is full. Decoding skips whitespace, so text
 * broken into lines is accepted.
 */
#include "kube/rest/base64.h"

#include <array>
#include <cstdint>

namespace jw::kube::rest {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Each group of three bytes, even a partial one, becomes four characters: 4 bytes give (4 + 2) /
  // 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", so "M" becomes "TQ=="; two give three
    // characters and one "=".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    // Data after padding is refused as well. The reported position counts skipped whitespace.
    if (v < 0 || padding > 0) {
      return Fail(fmt::format("illegal base64 data at input byte {}", pos));
    }
    // Older bits shift out at the top harmlessly, since fewer than eight are still pending here.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six leftover bits cannot come from whole bytes.
  if (bits >= 6 || padding > 2) return Fail("illegal base64 data at end of input");
  return out;
}

}  // namespace jw::kube::rest
