/*
 * Turns bytes into base64 text and back for two alphabets that differ in their last two
 * characters. One encoder and one decoder do the work; the public functions choose the alphabet or
 * its reverse table, and whether to pad. Both reverse tables are built at compile time from the
 * alphabet strings, so the two directions cannot drift apart.
 */
#include "utils/encoding/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace jw {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // Indexing by unsigned char keeps bytes above 127 from becoming negative indexes.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kStdDecode = MakeDecodeTable(kStd);
constexpr std::array<int8_t, 256> kURLDecode = MakeDecodeTable(kURL);

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: for "f" (0x66) the top six bits are 25 and the next six 32,
    // giving "Zg" and two padding signs.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table) {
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
    int8_t v = table[static_cast<unsigned char>(c)];
    // Data after a padding sign is refused, so two padded texts cannot simply be joined.
    if (v < 0 || padding > 0) {
      return Fail(fmt::format("illegal base64 data at input byte {}", pos));
    }
    // At most 12 bits are pending after this step; older ones shift out of the unsigned value or
    // are masked off below.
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

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, kStd, true);
}

Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, kStdDecode);
}

std::string Base64URLEncode(std::string_view data) {
  return Encode(data, kURL, false);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kURLDecode);
}

}  // namespace jw
