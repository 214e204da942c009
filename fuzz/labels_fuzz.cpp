// The pod's labels file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/jobwarden/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  jw::cmd::Labels labels = jw::cmd::ParseLabels(input);
  for (const auto& [key, value] : labels) {
    // Every key and value is a piece of one line of the input.
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
