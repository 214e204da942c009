// A kubeconfig file (YAML or JSON), and the client configuration built from
// it. Relative paths in it resolve below a folder that does not exist, so no
// file of the machine is read through them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kube/rest/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = jw::kube::rest::ParseKubeconfig(input, "/nonexistent-fuzz/kubeconfig");
  if (parsed) (void)parsed->ToConfig();
  return 0;
}
