/*
 * Converts RawJSON to and from checked text and parsed documents, returning bad JSON as an error
 * value.
 */
#include "utils/record/raw_json.h"

#include "utils/record/json_reader.h"

namespace jw::record {

Result<RawJSON> RawJSON::Parse(std::string_view text) {
  Reader r(text);
  auto raw = r.ReadRaw();
  if (!raw) return Fail(raw.error());
  // ReadRaw stops after one value, so this rejects text such as `1 2`.
  if (auto end = r.Finish(); !end) return Fail(end.error());
  return RawJSON(std::string(*raw));
}

RawJSON RawJSON::FromJson(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced; the default handler would throw.
  return RawJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<nlohmann::json> RawJSON::ToJson() const {
  if (IsEmpty()) return nlohmann::json();
  auto doc = nlohmann::json::parse(Bytes(), nullptr, false);
  if (doc.is_discarded()) return Fail("invalid raw JSON value");
  return doc;
}

}  // namespace jw::record
