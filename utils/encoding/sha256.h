// SHA-256 (FIPS 180-4), for short names derived from long ones: run file
// names that must fit the file system's limit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace jw {

std::array<uint8_t, 32> Sha256(std::string_view data);

// The digest in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace jw
