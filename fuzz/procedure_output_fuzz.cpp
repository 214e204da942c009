// A procedure's standard output and error, in the exec result format and in
// Bolt's JSON output format. The input is split at its first NUL byte into
// standard output and standard error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "procedure/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string out(input.substr(0, split));
  std::string err(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  for (auto parse : {jw::procedure::ParseExecOutput, jw::procedure::ParseBoltOutput}) {
    jw::procedure::Output parsed = parse(out, err);
    // The values become the operation's status: they must encode again.
    if (parsed.Values) (void)parsed.Values->dump();
  }
  return 0;
}
