// Namespaces as a real server keeps them: the four of a fresh cluster exist from the
// start, each carries its name as the label kubernetes.io/metadata.name, nothing is
// created in a namespace that is missing or being deleted, and a deleted namespace is
// Terminating until what it holds is gone (objects with finalizers stay, marked for
// deletion, until their finalizers are removed), then goes itself.
//
// What a real server's namespace controller does in the background happens here right
// after the write that makes it due: the delete of the namespace, or the write that
// removes the last object of a Terminating one.
#include <algorithm>

#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

constexpr std::string_view kNameLabel = "kubernetes.io/metadata.name";

const Kind& Namespaces() {
  return *FindKind("", "v1", "namespaces");
}

}  // namespace

void PrepareNamespace(json& body) {
  json& meta = body["metadata"];
  meta["labels"][std::string(kNameLabel)] = meta.value("name", "");
  json& finalizers = body["spec"]["finalizers"];
  if (!finalizers.is_array()) finalizers = json::array();
  if (std::find(finalizers.begin(), finalizers.end(), "kubernetes") == finalizers.end()) {
    finalizers.push_back("kubernetes");
  }
  body["status"] = {{"phase", "Active"}};
}

void KeepNamespaceLabel(json& body) {
  json& meta = body["metadata"];
  meta["labels"][std::string(kNameLabel)] = meta.value("name", "");
}

Result<void> Server::Impl::SeedNamespaces() {
  for (std::string_view name : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
    json ns = {
        {"apiVersion", "v1"},
        {"kind", "Namespace"},
        {"metadata", {{"name", name}, {"uid", NewUID()}, {"creationTimestamp", NowRFC3339()}}}};
    PrepareNamespace(ns);
    auto created =
        store_->Commit(Namespaces(), "", name,
                       [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
                         if (current) return Mutation{Mutation::Action::Keep, nullptr};
                         ns["metadata"]["resourceVersion"] = std::to_string(next_rv);
                         return Mutation{Mutation::Action::Put, MakeStored(std::move(ns))};
                       });
    if (!created) return Fail(Errorf("create namespace {}: {}", name, created.error().message));
  }
  return {};
}

std::optional<ApiError> Server::Impl::CheckNamespaceTakes(const Kind& kind, std::string_view name,
                                                          std::string_view ns) const {
  ObjectPtr found = store_->Get(Namespaces(), "", ns);
  if (!found) return NotFound(Namespaces(), ns);
  if (IsDeleting(found->object["metadata"])) return NamespaceTerminating(kind, name, ns);
  return std::nullopt;
}

Mutation Server::Impl::StartNamespaceDeletion(const ObjectPtr& current, int64_t next_rv) {
  if (IsDeleting(current->object["metadata"])) return {Mutation::Action::Keep, nullptr};
  json next = current->object;
  next["metadata"]["resourceVersion"] = std::to_string(next_rv);
  next["metadata"]["deletionTimestamp"] = NowRFC3339();
  next["metadata"]["deletionGracePeriodSeconds"] = 0;
  next["status"]["phase"] = "Terminating";
  return {Mutation::Action::Put, MakeStored(std::move(next))};
}

void Server::Impl::AfterWrite(const Kind& kind, std::string_view ns, std::string_view name) {
  AfterDefinitionWrite(kind, name);
  std::string_view target = kind.plural == "namespaces" ? name : ns;
  if (target.empty() || (!kind.namespaced && kind.plural != "namespaces")) return;
  ObjectPtr space = store_->Get(Namespaces(), "", target);
  if (!space || !IsDeleting(space->object["metadata"])) return;
  bool empty = true;
  for (const Kind& k : Kinds()) {
    if (k.namespaced && !k.create_only && !DeleteEverything(k, target)) empty = false;
  }
  if (!empty) return;
  store_->Commit(Namespaces(), "", target,
                 [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
                   if (!current || !IsDeleting(current->object["metadata"]))
                     return Mutation{Mutation::Action::Keep, nullptr};
                   json last = current->object;
                   last["metadata"]["resourceVersion"] = std::to_string(next_rv);
                   last["spec"]["finalizers"] = json::array();
                   auto f = last["metadata"].find("finalizers");
                   bool held = f != last["metadata"].end() && f->is_array() && !f->empty();
                   return Mutation{held ? Mutation::Action::Put : Mutation::Action::Remove,
                                   MakeStored(std::move(last))};
                 });
}

bool Server::Impl::DeleteEverything(const Kind& kind, std::string_view ns) {
  bool empty = true;
  for (const ObjectPtr& o : store_->List(kind, ns, {}, 0, "").items) {
    auto gone =
        store_->Commit(kind, o->ns, o->name,
                       [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
                         if (!current) return Mutation{Mutation::Action::Keep, nullptr};
                         return DecideDelete(kind, current, next_rv, json::object());
                       });
    // What a finalizer holds stays until the finalizer goes.
    if (!gone || (*gone && store_->Get(kind, o->ns, o->name))) empty = false;
  }
  return empty;
}

}  // namespace jw::apiserver
