/*
 * Builds Kubernetes CustomResourceDefinition documents from the C++ record types. BuildCrds pairs
 * each kind with its printer columns and passes them to the Build template, which generates the
 * OpenAPI schema, reduces parts of it and wraps it with the names, scope and version. The result
 * is a file name with a JSON document; FileText turns such a document into text, and writing it to
 * disk is left to the caller.
 */
#include "cmd/crdgen/crds.h"

#include <cctype>
#include <string_view>
#include <type_traits>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/groupversion_info.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "utils/record/schema.h"
#include "utils/strings/strings.h"

namespace jw::crdgen {

namespace {

namespace v1 = apis::service::v1;

// Holds views only, so the texts must outlive the column; the ones used here are string literals.
struct Column {
  std::string_view name, type, path;
};

// Keeps the given order and appends Age last, so even an empty list yields one column.
nlohmann::json Columns(std::initializer_list<Column> columns) {
  nlohmann::json out = nlohmann::json::array();
  for (const Column& c : columns) {
    out.push_back({{"name", c.name}, {"type", c.type}, {"jsonPath", c.path}});
  }
  out.push_back({{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}});
  return out;
}

// Ephemeral containers are added to running pods only (the API server refuses
// them when a pod is created), so a pod spec in these records, a template for
// pods still to be made, never carries meaningful ones. They are kept as given
// instead of described: a full Container schema per pod spec would push the
// Definition past what `kubectl apply` can record in its annotation.
void KeepEphemeralContainersAsGiven(nlohmann::json& node) {
  // Ends the recursion at values that are not schemas, such as a boolean additionalProperties.
  if (!node.is_object()) return;
  if (auto props = node.find("properties"); props != node.end()) {
    // Both names side by side identify a pod spec; a property with only one of them is left alone.
    // Only the element schema is replaced, so the list keeps its own type and description.
    if (props->contains("containers") && props->contains("ephemeralContainers")) {
      (*props)["ephemeralContainers"]["items"] = {{"type", "object"},
                                                  {"x-kubernetes-preserve-unknown-fields", true}};
    }
    for (auto& [key, child] : props->items()) KeepEphemeralContainersAsGiven(child);
  }
  if (auto items = node.find("items"); items != node.end()) KeepEphemeralContainersAsGiven(*items);
  // Map values have their schema here, list elements under items; a pod spec may sit below either.
  if (auto values = node.find("additionalProperties"); values != node.end()) {
    KeepEphemeralContainersAsGiven(*values);
  }
}

// Works for a Kind that offers Resource(), kRecordName and a record schema. Both edits of the
// schema must come before the version object is built, because that object takes a copy.
template <typename Kind>
CrdFile Build(nlohmann::json columns) {
  const auto resource = Kind::Resource();
  const std::string plural = resource.Resource.Resource;
  const std::string singular = AsciiLower(Kind::kRecordName);

  nlohmann::json schema = record::OpenAPISchema<Kind>();
  // The API server owns the metadata's schema; a definition may only say
  // that it is an object.
  nlohmann::json& metadata = schema["properties"]["metadata"];
  // The right-hand side reads the old description before the assignment replaces the node in
  // place. value() throws on anything but an object, so the generated schema must already describe
  // the metadata.
  metadata = {{"type", "object"}, {"description", metadata.value("description", "")}};
  KeepEphemeralContainersAsGiven(schema);

  // Kubernetes requires exactly one version to be the stored one; with a single version it is this
  // one.
  nlohmann::json version = {{"name", v1::Version},
                            {"served", true},
                            {"storage", true},
                            {"schema", {{"openAPIV3Schema", schema}}},
                            {"additionalPrinterColumns", std::move(columns)}};
  // Kinds derived from StatusObject get the status subresource, whose empty object is enough to
  // enable it. The API server then ignores status changes sent to the main resource and takes them
  // through /status. This has to precede the move of the version into the document.
  if constexpr (std::is_base_of_v<v1::StatusObject, Kind>) {
    version["subresources"] = {{"status", nlohmann::json::object()}};
  }
  // The API server accepts a definition only if its name is the plural, a dot and the group.
  nlohmann::json doc = {{"apiVersion", "apiextensions.k8s.io/v1"},
                        {"kind", "CustomResourceDefinition"},
                        {"metadata", {{"name", plural + "." + std::string(v1::ServiceGroup)}}},
                        {"spec",
                         {{"group", v1::ServiceGroup},
                          {"scope", "Namespaced"},
                          {"names",
                           {{"kind", Kind::kRecordName},
                            {"listKind", std::string(Kind::kRecordName) + "List"},
                            {"plural", plural},
                            {"singular", singular}}},
                          {"versions", nlohmann::json::array({std::move(version)})}}}};
  return {std::string(v1::ServiceGroup) + "_" + plural + ".json", std::move(doc)};
}

constexpr Column kPhase{"Phase", "string", ".status.phase"};
constexpr Column kReason{"Reason", "string", ".status.reason"};

}  // namespace

// The column order given here is the order in which kubectl get shows them. Paths follow each
// kind's own layout, so Config reads its mode below .data and State its value below .instance.
std::vector<CrdFile> BuildCrds() {
  std::vector<CrdFile> out;
  out.push_back(
      Build<v1::Cluster>(Columns({{"Instance", "string", ".spec.instance"}, kPhase, kReason})));
  out.push_back(Build<v1::Config>(Columns({{"Mode", "string", ".data.mode"}, kPhase, kReason})));
  out.push_back(Build<v1::Definition>(Columns({{"Name", "string", ".spec.name"},
                                               {"Version", "string", ".spec.version"},
                                               kPhase,
                                               kReason})));
  out.push_back(Build<v1::Endpoint>(Columns({{"Cluster", "string", ".spec.cluster"},
                                             {"Ports", "string", ".status.portsVo"},
                                             {"FQDNs", "string", ".status.fqdnsVo"},
                                             {"IPs", "string", ".status.ipsVo"},
                                             kPhase})));
  // No columns of its own: only Age is shown.
  out.push_back(Build<v1::Environment>(Columns({})));
  out.push_back(Build<v1::Instance>(Columns({kPhase, kReason})));
  out.push_back(Build<v1::Node>(Columns({{"Cluster", "string", ".spec.cluster"},
                                         {"Minion", "string", ".status.minion"},
                                         {"Ready", "boolean", ".status.ready"},
                                         {"IP", "string", ".status.ip"},
                                         kPhase})));
  out.push_back(
      Build<v1::Operation>(Columns({kPhase, {"Procedure", "string", ".spec.procedure"}, kReason})));
  out.push_back(Build<v1::Provision>(Columns({{"Definition", "string", ".spec.name"},
                                              {"Version", "string", ".spec.version"},
                                              {"Progress", "string", ".status.progress"},
                                              kPhase})));
  out.push_back(Build<v1::Settings>(
      Columns({{"Name", "string", ".spec.name"}, {"Version", "string", ".spec.version"}, kPhase})));
  out.push_back(
      Build<v1::State>(Columns({{"Actual", "string", ".instance.actual"}, kPhase, kReason})));
  return out;
}

std::string FileText(const nlohmann::json& document) {
  // The JSON object type sorts its keys, so equal documents give identical text, and regenerated
  // files differ only where the content does.
  return document.dump(2) + "\n";
}

}  // namespace jw::crdgen
