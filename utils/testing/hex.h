// Byte strings as hex text for tests of binary encodings: expected bytes are
// written as "0a 03 72 75 6e" and failures print readable text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jw::testing {

// Lower-case hex digits, two per byte, no separators.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes of hex text; spaces may group the fields.
inline std::string Unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace jw::testing
