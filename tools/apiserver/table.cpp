// The Table form of objects and lists (Accept: ...;as=Table), which kubectl asks for
// when it prints: a name and an age, or the printer columns of the kind's definition.
#include <fmt/format.h>

#include <ctime>

#include "tools/apiserver/server_impl.h"
#include "utils/time/rfc3339.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// The time of an RFC 3339 timestamp in whole seconds since the epoch.
std::optional<std::time_t> SecondsOf(const std::string& text) {
  auto at = ParseRFC3339(text);
  if (!at) return std::nullopt;
  // floor rounds down before 1970 too: half a second before the epoch gives -1, where a cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
}

// Kubernetes' short human form of an age ("45s", "3m20s", "5h", "12d").
std::string HumanAge(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Units widen in steps to keep the text short: 119 gives "119s", 120 gives "2m", 200 gives
  // "3m20s", and 600 gives "10m", from where the seconds are dropped. The divisions truncate, so
  // an age is never rounded up.
  if (seconds < 120) return fmt::format("{}s", seconds);
  int64_t minutes = seconds / 60;
  if (minutes < 10)
    return seconds % 60 == 0 ? fmt::format("{}m", minutes)
                             : fmt::format("{}m{}s", minutes, seconds % 60);
  if (minutes < 180) return fmt::format("{}m", minutes);
  int64_t hours = minutes / 60;
  if (hours < 8)
    return minutes % 60 == 0 ? fmt::format("{}h", hours)
                             : fmt::format("{}h{}m", hours, minutes % 60);
  if (hours < 48) return fmt::format("{}h", hours);
  int64_t days = hours / 24;
  // Here days is at least 2: 50 hours give "2d2h", and from 8 days on the hours are dropped.
  if (days < 8)
    return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  return fmt::format("{}d", days);
}

// The value at a simple JSONPath (".status.phase": field names joined by
// dots; no filters, wildcards or indexes), or null.
json ValueAt(const json& object, std::string_view path) {
  const json* at = &object;
  if (!path.starts_with('.')) return nullptr;
  // Each turn drops the leading dot, reads the name up to the next dot and steps into that member:
  // ".status.phase" looks up "status", leaves ".phase", looks up "phase" and ends with an empty
  // path.
  while (!path.empty()) {
    path.remove_prefix(1);
    std::string_view field = path.substr(0, path.find('.'));
    path.remove_prefix(field.size());
    // An empty name comes from a lone, doubled or trailing dot; a scalar or array on the way has
    // no members to step into.
    if (field.empty() || !at->is_object()) return nullptr;
    auto it = at->find(field);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

// A printer column's cell: dates as an age, strings as they are, other
// values as JSON, nothing where the path finds nothing.
json Cell(const json& column, const json& object, std::time_t now) {
  json value = ValueAt(object, column.value("jsonPath", ""));
  // Null covers both a missing field and a stored null, so an absent date gives an empty cell, not
  // "<invalid>".
  if (value.is_null()) return nullptr;
  std::string type = column.value("type", "string");
  if (type == "date") {
    auto at = value.is_string() ? SecondsOf(value.get<std::string>()) : std::nullopt;
    return at ? json(HumanAge(now - *at)) : json("<invalid>");
  }
  // A string column turns the number 3 into "3" and an object into its JSON text; the remaining
  // types keep the value's own JSON type.
  if (type == "string") return value.is_string() ? value : json(value.dump());
  return value;
}

}  // namespace

// Reads the kind's CustomResourceDefinition from the store on each call, so a replaced definition
// shows in the next table. An empty array, the answer when a lookup finds nothing, makes TableText
// fall back to the Age column.
json Server::Impl::PrinterColumns(const Kind& kind) const {
  const Kind* crds = FindKind("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  if (kind.group.empty() || crds == nullptr) return json::array();
  ObjectPtr crd = store_->Get(*crds, "", kind.QualifiedResource());
  if (!crd) return json::array();
  json versions = crd->object.value("spec", json::object()).value("versions", json::array());
  for (const json& version : versions) {
    if (version.value("name", "") != kind.version) continue;
    json columns = version.value("additionalPrinterColumns", json::array());
    return columns.is_array() ? columns : json::array();
  }
  return json::array();
}

// Header and rows are built separately and match by position only, so cells must be pushed in the
// order of the definitions: the name first, then either Age or the declared columns.
std::string Server::Impl::TableText(const Kind& kind, const std::vector<ObjectPtr>& items,
                                    int64_t rv, const std::string& continue_token) const {
  std::time_t now = std::time(nullptr);
  json columns = PrinterColumns(kind);
  json definitions = {{{"name", "Name"},
                       {"type", "string"},
                       {"format", "name"},
                       {"description", "Name of the " + kind.singular},
                       {"priority", 0}}};
  if (columns.empty()) {
    definitions.push_back({{"name", "Age"},
                           {"type", "string"},
                           {"format", ""},
                           {"description", "Time since creation"},
                           {"priority", 0}});
  }
  for (const json& column : columns) {
    std::string path = column.value("jsonPath", "");
    definitions.push_back(
        {{"name", column.value("name", path)},
         {"type", column.value("type", "string")},
         {"format", column.value("format", "")},
         {"description",
          column.value("description",
                       "Custom resource definition column (in JSONPath format): " + path)},
         {"priority", column.value("priority", 0)}});
  }
  json rows = json::array();
  for (const ObjectPtr& o : items) {
    // On a const value operator[] does not add a missing key, so a stored object must have
    // metadata.
    const json& meta = o->object["metadata"];
    json cells = {o->name};
    if (columns.empty()) {
      auto created = SecondsOf(meta.value("creationTimestamp", ""));
      cells.push_back(created ? HumanAge(now - *created) : "<unknown>");
    }
    for (const json& column : columns) cells.push_back(Cell(column, o->object, now));
    json partial = {
        {"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta}};
    rows.push_back({{"cells", cells}, {"object", partial}});
  }
  json list_meta = {{"resourceVersion", std::to_string(rv)}};
  if (!continue_token.empty()) list_meta["continue"] = continue_token;
  json table = {{"kind", "Table"},
                {"apiVersion", "meta.k8s.io/v1"},
                {"metadata", list_meta},
                {"columnDefinitions", definitions},
                {"rows", rows}};
  return table.dump();
}
}  // namespace jw::apiserver
