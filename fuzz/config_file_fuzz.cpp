// A configuration file in each format; what decodes must encode again in
// every format, as `config show` does. The first byte picks the format.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 5> kFormats = {"json", "toml", "yaml", "yml",
                                                               "env"};
  if (size == 0) return 0;
  std::string_view format = kFormats[data[0] % kFormats.size()];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = jw::cli::DecodeConfig(format, input);
  if (!decoded) return 0;
  jw::cli::Value lowered = jw::cli::LowerKeys(*decoded);
  for (std::string_view out : kFormats) (void)jw::cli::EncodeConfig(out, lowered, "-");
  return 0;
}
