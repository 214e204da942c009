// The bytes a client sends on one connection to the HTTP server: request
// heads and bodies, one after the other, as the server frames them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "utils/net/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr size_t kMaxHeader = 1024;
  constexpr size_t kMaxBody = 4096;
  while (!input.empty()) {
    auto parsed = jw::net::ParseRequestHead(input, kMaxHeader, kMaxBody);
    auto* head = std::get_if<jw::net::HttpRequestHead>(&parsed);
    if (head == nullptr) break;
    if (head->head_size > input.size() || head->body_size > kMaxBody) __builtin_trap();
    input.remove_prefix(head->head_size);
    if (input.size() < head->body_size) break;
    input.remove_prefix(head->body_size);
    (void)head->request.Param("a");
    (void)jw::net::PercentDecode(head->request.query);
  }
  return 0;
}
