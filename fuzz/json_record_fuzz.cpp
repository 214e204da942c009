// JSON records as the API server sends them: an Operation, read and written
// again; what was written must read back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/service/v1/operation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  jw::apis::service::v1::Operation op;
  if (!op.FromJsonText(input)) return 0;
  std::string written = op.ToJsonText();
  jw::apis::service::v1::Operation again;
  if (!again.FromJsonText(written) || !again.Equals(op)) __builtin_trap();
  (void)op.Diff(again);
  (void)op.String();
  return 0;
}
