#include "kube/client/client.h"

namespace jw::kube::client {

Result<void> CopyInto(const Object& src, Object& dst) {
  if (src.RecordName() != dst.RecordName()) {
    return Fail(Errorf("cannot copy a {} into a {}", src.RecordName(), dst.RecordName()));
  }
  // The record machinery gives every kind an exact JSON form (unknown
  // members included), which makes it a faithful copy for any kind.
  return dst.FromJson(src.ToJson());
}

Client::Client(std::shared_ptr<rest::RESTClient> rest, cache::Cache& cache, const Scheme& scheme)
    : rest_(std::move(rest)), cache_(cache), scheme_(scheme) {}

RESTMapper& Client::Mapper() {
  std::call_once(mapper_once_, [this] { mapper_ = std::make_unique<RESTMapper>(rest_); });
  return *mapper_;
}

Result<GroupVersionKind> Client::KindOf(const RuntimeObject& obj) const {
  auto kinds = scheme_.ObjectKinds(obj);
  if (!kinds) return Fail(kinds.error());
  if (kinds->empty())
    return Fail(Errorf("no kind is registered for the type {}", obj.RecordName()));
  return kinds->front();
}

Result<cache::ObjectPtr> Client::GetCached(const NamespacedName& key, const Object& sample) {
  auto gvk = KindOf(sample);
  if (!gvk) return Fail(gvk.error());
  return cache_.Get(*gvk, key);
}

Result<void> Client::List(ListObject& out, const ListOptions& options) {
  auto list_gvk = KindOf(out);
  if (!list_gvk) return Fail(list_gvk.error());
  auto probe = out.NewItem();
  auto item_gvk = KindOf(*probe);
  if (!item_gvk) return Fail(item_gvk.error());
  auto objects = cache_.List(*item_gvk, options.namespace_name);
  if (!objects) return Fail(objects.error());
  out.ClearItems();
  for (const cache::ObjectPtr& obj : *objects) {
    if (!options.label_selector.Matches(obj->GetLabels())) continue;
    if (auto ok = out.AppendItem(*obj); !ok) return ok;
  }
  return {};
}

Result<rest::ResourceClient> Client::ResourceFor(const Object& obj) const {
  auto gvk = KindOf(obj);
  if (!gvk) return Fail(gvk.error());
  auto info = scheme_.ResourceFor(*gvk);
  if (!info) return Fail(info.error());
  return rest::ResourceClient(rest_, rest::ResourceOf(*info));
}

// Objects go to and come from the server as text, encoded and decoded by the
// record machinery in one pass each, with no document in between.
Result<rest::Body> Client::Encode(const Object& obj) const {
  auto gvk = KindOf(obj);
  if (!gvk) return Fail(gvk.error());
  const meta::TypeMeta& type = obj.GetTypeMeta();
  if (type.Kind == gvk->Kind && type.APIVersion == gvk->APIVersion()) {
    return rest::Body{std::string(rest::kJSONContentType), obj.ToJsonText()};
  }
  std::unique_ptr<Object> typed = obj.DeepCopyObject();
  typed->SetGroupVersionKind(*gvk);
  return rest::Body{std::string(rest::kJSONContentType), typed->ToJsonText()};
}

// The resource clients speak JSON, so the answer is JSON text.
Result<void> Client::Fill(Object& obj, Result<rest::Body> answer) {
  if (!answer) return Fail(answer.error());
  if (auto filled = obj.FromJsonText(answer->bytes); !filled) {
    return Fail(Errorf("the answer does not decode: {}", filled.error()));
  }
  // Readers of the cache see the write at once: a reconciliation that a
  // watch event of an earlier state starts would otherwise read that older
  // state and meet a conflict on its next write.
  if (auto gvk = KindOf(obj)) {
    std::unique_ptr<Object> copy = obj.DeepCopyObject();
    copy->SetGroupVersionKind(*gvk);
    cache_.Observe(*gvk, cache::ObjectPtr(std::move(copy)));
  }
  return {};
}

Result<void> Client::Create(Object& obj) {
  auto rc = ResourceFor(obj);
  auto body = Encode(obj);
  if (!rc) return Fail(rc.error());
  if (!body) return Fail(body.error());
  return Fill(obj, rc->CreateRaw(obj.GetNamespace(), obj.GetName(), *body));
}

Result<void> Client::Update(Object& obj) {
  auto rc = ResourceFor(obj);
  auto body = Encode(obj);
  if (!rc) return Fail(rc.error());
  if (!body) return Fail(body.error());
  return Fill(obj, rc->UpdateRaw(obj.GetNamespace(), obj.GetName(), *body));
}

Result<void> Client::UpdateStatus(Object& obj) {
  auto rc = ResourceFor(obj);
  auto body = Encode(obj);
  if (!rc) return Fail(rc.error());
  if (!body) return Fail(body.error());
  return Fill(obj, rc->UpdateStatusRaw(obj.GetNamespace(), obj.GetName(), *body));
}

Result<void> Client::Patch(Object& obj, const nlohmann::json& merge_patch) {
  auto rc = ResourceFor(obj);
  if (!rc) return Fail(rc.error());
  return Fill(obj, rc->PatchRaw(obj.GetNamespace(), obj.GetName(), merge_patch.dump()));
}

Result<void> Client::Delete(const Object& obj) {
  auto rc = ResourceFor(obj);
  if (!rc) return Fail(rc.error());
  return rc->Delete(obj.GetNamespace(), obj.GetName());
}

Result<void> Client::DeleteAllOf(const Object& sample, const DeleteAllOfOptions& options) {
  auto rc = ResourceFor(sample);
  if (!rc) return Fail(rc.error());
  if (rc->resource().namespaced && options.namespace_name.empty()) {
    return Fail(
        Errorf("deleting all {} needs a namespace", rc->resource().group_resource().String()));
  }
  std::string ns = rc->resource().namespaced ? options.namespace_name : std::string();
  return rc->DeleteCollection(ns, {.label_selector = options.label_selector.String()});
}

}  // namespace jw::kube::client
