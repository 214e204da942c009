// Binary Definitions as a peer may send them: the largest kind of the
// service group, so every record, map and platform message it reaches is
// decoded. Whatever decodes must encode to exactly Size() bytes, and those
// bytes must decode to an equal record that encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/service/v1/definition.h"
#include "utils/record/proto.h"

namespace proto = jw::record::proto;
using jw::apis::service::v1::Definition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Definition def;
  if (!proto::Unmarshal(input, def)) return 0;

  const std::string written = proto::Marshal(def);
  if (proto::Size(def) != written.size()) __builtin_trap();

  // Writing backwards into a larger buffer leaves the same bytes at its end.
  std::string buffer(written.size() + 7, '\0');
  auto n = proto::MarshalToSizedBuffer(def, buffer);
  if (!n || *n != written.size() || std::string_view(buffer).substr(7) != written) __builtin_trap();

  Definition again;
  if (!proto::Unmarshal(written, again)) __builtin_trap();
  if (!jw::record::Equal(def, again)) __builtin_trap();
  if (proto::Marshal(again) != written) __builtin_trap();
  (void)def.String();
  return 0;
}
