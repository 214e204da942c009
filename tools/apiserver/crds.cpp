// CustomResourceDefinitions as a real server keeps them: the kinds of the service group
// are served only while their definition is stored and Established (until then, and
// after it goes, their paths are 404 and discovery leaves them out), and a deleted
// definition stays, Terminating, while it deletes its objects (those with finalizers
// stay, marked for deletion, until their finalizers are removed); then it goes itself.
//
// What a real server's definition controllers do in the background happens here right
// after the write that makes it due, as for namespaces (namespaces.cpp).
#include <algorithm>

#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// Holds a deleted definition in the store while its objects go. PrepareDefinition adds it and
// CleanUpDefinition takes it off.
constexpr std::string_view kCleanupFinalizer = "customresourcecleanup.apiextensions.k8s.io";

const Kind& Definitions() {
  return *FindKind("apiextensions.k8s.io", "v1", "customresourcedefinitions");
}

// A definition without a status or with no list of conditions counts as not established.
bool Established(const json& definition) {
  const json* conditions = nullptr;
  if (auto status = definition.find("status"); status != definition.end()) {
    if (auto it = status->find("conditions"); it != status->end()) conditions = &*it;
  }
  if (conditions == nullptr || !conditions->is_array()) return false;
  return std::any_of(conditions->begin(), conditions->end(), [](const json& c) {
    return c.value("type", "") == "Established" && c.value("status", "") == "True";
  });
}

// The version must be listed and marked as served; a missing "served" counts as false. The
// definition is const, so operator[] cannot add keys, and spec.versions has to be present.
bool ServesVersion(const json& definition, std::string_view version) {
  const json& versions = definition["spec"]["versions"];
  if (!versions.is_array()) return false;
  return std::any_of(versions.begin(), versions.end(), [&](const json& v) {
    return v.value("name", "") == version && v.value("served", false);
  });
}

// The service group's kind a definition of this name defines, or null.
const Kind* KindDefinedBy(std::string_view definition_name) {
  // Definitions are named by plural and group, as in operations.service.ovix.io, which is the form
  // QualifiedResource is compared in.
  for (const Kind& k : Kinds()) {
    if (k.group == kServiceGroup && k.QualifiedResource() == definition_name) return &k;
  }
  return nullptr;
}

}  // namespace

// Fills in at once what controllers would report later, so a definition is Established from the
// moment it is stored. A status already in the body is replaced.
void PrepareDefinition(json& body) {
  std::string now = NowRFC3339();
  json conditions = json::array();
  for (std::string type : {"NamesAccepted", "Established"}) {
    bool established = type == "Established";
    conditions.push_back(
        {{"type", type},
         {"status", "True"},
         {"lastTransitionTime", now},
         {"reason", established ? "InitialNamesAccepted" : "NoConflicts"},
         {"message", established ? "the initial names have been accepted" : "no conflicts found"}});
  }
  body["status"] = {
      {"conditions", conditions},
      {"acceptedNames", body.value("spec", json::object()).value("names", json::object())},
      {"storedVersions", json::array({"v1"})}};
  json& finalizers = body["metadata"]["finalizers"];
  if (!finalizers.is_array()) finalizers = json::array();
  // A body that already lists the finalizer does not get it twice, and other finalizers are left
  // in place.
  if (std::find(finalizers.begin(), finalizers.end(), kCleanupFinalizer) == finalizers.end()) {
    finalizers.push_back(kCleanupFinalizer);
  }
}

Result<void> Server::Impl::InstallBuiltInDefinitions() {
  for (std::string_view text : BuiltInDefinitions()) {
    json definition = json::parse(text, nullptr, false);
    if (!definition.is_object() || !definition["metadata"]["name"].is_string()) {
      return Fail(Errorf("a built-in definition is not a CustomResourceDefinition"));
    }
    std::string name = definition["metadata"]["name"];
    json& meta = definition["metadata"];
    meta["uid"] = NewUID();
    meta["creationTimestamp"] = NowRFC3339();
    meta["generation"] = 1;
    PrepareDefinition(definition);
    // The version is known only inside the commit, which passes it to the callback, so the object
    // is completed there.
    auto installed =
        store_->Commit(Definitions(), "", name,
                       [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
                         // A store carried over from an earlier run already has the definition,
                         // and keeping it preserves its uid and any changes made to it.
                         if (current) return Mutation{Mutation::Action::Keep, nullptr};
                         // meta points into definition, so the version has to be written before
                         // the move on the next line.
                         meta["resourceVersion"] = std::to_string(next_rv);
                         return Mutation{Mutation::Action::Put, MakeStored(std::move(definition))};
                       });
    if (!installed) return Fail(Errorf("install {}: {}", name, installed.error().message));
  }
  return {};
}

// Definitions belong to no namespace, hence the empty one. Kinds outside the service group have no
// definition here and give null.
ObjectPtr Server::Impl::Definition(const Kind& kind) const {
  if (kind.group != kServiceGroup) return nullptr;
  return store_->Get(Definitions(), "", kind.QualifiedResource());
}

bool Server::Impl::Served(const Kind& kind) const {
  if (kind.group != kServiceGroup) return true;
  ObjectPtr definition = Definition(kind);
  return definition && Established(definition->object) &&
         ServesVersion(definition->object, kind.version);
}

// Concerns creates only: nullopt lets the create go on. Updates must stay possible while the
// definition is terminating, or the finalizers of held objects could not be removed.
std::optional<ApiError> Server::Impl::CheckDefinitionTakes(const Kind& kind) const {
  ObjectPtr definition = Definition(kind);
  if (!definition || !IsDeleting(definition->object["metadata"])) return std::nullopt;
  return ApiError{405, "MethodNotAllowed",
                  "create not allowed while custom resource definition is terminating",
                  json{{"kind", kind.plural}, {"group", kind.group}}};
}

// Safe to call after any write: it does nothing unless the definition is terminating, and each
// call takes the cleanup as far as it can go.
void Server::Impl::CleanUpDefinition(const Kind& kind) {
  ObjectPtr definition = Definition(kind);
  if (!definition || !IsDeleting(definition->object["metadata"])) return;
  // Objects with finalizers are still there, so the definition has to wait; the write that
  // releases the last one leads back here through AfterDefinitionWrite.
  if (!DeleteEverything(kind, "")) return;
  store_->Commit(Definitions(), "", definition->name,
                 [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
                   // Checked again inside the commit, as the definition may have changed or gone
                   // since it was read above.
                   if (!current || !IsDeleting(current->object["metadata"]))
                     return Mutation{Mutation::Action::Keep, nullptr};
                   json last = current->object;
                   json& meta = last["metadata"];
                   meta["resourceVersion"] = std::to_string(next_rv);
                   json kept = json::array();
                   for (const json& f : meta.value("finalizers", json::array())) {
                     if (f != kCleanupFinalizer) kept.push_back(f);
                   }
                   meta["finalizers"] = kept;
                   // With only the cleanup finalizer, kept is empty and the definition goes. With
                   // "example.com/hold" next to it, the definition is stored again with that one
                   // left, still terminating.
                   return Mutation{kept.empty() ? Mutation::Action::Remove : Mutation::Action::Put,
                                   MakeStored(std::move(last))};
                 });
}

void Server::Impl::AfterDefinitionWrite(const Kind& kind, std::string_view name) {
  // A write to an object may have removed the last one a terminating definition was waiting for.
  if (kind.group == kServiceGroup) return CleanUpDefinition(kind);
  // Kinds are compared by address, which relies on FindKind returning the same entry each time and
  // on callers passing that entry, not a copy.
  if (&kind != &Definitions()) return;
  if (!name.empty()) {
    if (const Kind* defined = KindDefinedBy(name)) CleanUpDefinition(*defined);
    return;
  }
  for (const Kind& k : Kinds()) {  // a delete of the collection
    if (k.group == kServiceGroup) CleanUpDefinition(k);
  }
}

}  // namespace jw::apiserver
