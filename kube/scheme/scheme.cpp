/*
 * Keeps the registry that links group-version-kinds to C++ types and creates or decodes objects
 * through it. Entries sit in entries_ in registration order, and by_kind_ and by_type_ hold
 * indexes into it. Decode reads the kind from the text, has New build the object, then fills it
 * from the same text. SchemeBuilder keeps registration functions sorted by order key and runs them
 * against a scheme.
 */
#include "kube/scheme/scheme.h"

#include <algorithm>

#include "kube/meta/status.h"

namespace jw::kube {

Result<void> Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, std::type_index type,
                                          Factory factory, std::optional<ResourceInfo> resource) {
  // An empty group is allowed, as the core group "v1" has none.
  if (gvk.Kind.empty() || gvk.Version.empty()) {
    return Fail(Errorf("kind {} must have a version and a kind name", gvk.String()));
  }
  if (auto it = by_kind_.find(gvk); it != by_kind_.end()) {
    // A repeated registration keeps the first factory and resource and ignores the new ones.
    if (entries_[it->second].type == type) return {};
    return Fail(Errorf("double registration of different types for {}", gvk.String()));
  }
  // The entry goes in first, since both maps store its index. Indexes stay valid when the vector
  // grows, and entries are never removed.
  entries_.push_back(Entry{gvk, type, std::move(factory), std::move(resource)});
  by_kind_.emplace(gvk, entries_.size() - 1);
  by_type_.emplace(type, entries_.size() - 1);
  return {};
}

Result<std::vector<GroupVersionKind>> Scheme::ObjectKinds(const RuntimeObject& obj) const {
  // typeid on the reference gives the object's dynamic type, which is what AddOne registered. One
  // type may have several kinds.
  auto [first, last] = by_type_.equal_range(std::type_index(typeid(obj)));
  if (first == last) {
    return Fail(Errorf("no kind is registered for the type {}", obj.RecordName()));
  }
  std::vector<std::size_t> indexes;
  for (auto it = first; it != last; ++it) indexes.push_back(it->second);
  // Indexes grow with each registration, so ascending order is registration order.
  std::sort(indexes.begin(), indexes.end());
  std::vector<GroupVersionKind> kinds;
  for (std::size_t i : indexes) kinds.push_back(entries_[i].gvk);
  return kinds;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  return by_kind_.contains(gvk);
}

bool Scheme::IsUnversioned(const RuntimeObject& obj) const {
  return unversioned_.contains(std::type_index(typeid(obj)));
}

Result<std::unique_ptr<RuntimeObject>> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = by_kind_.find(gvk);
  if (it == by_kind_.end()) {
    return Fail(
        Errorf("no kind \"{}\" is registered for version \"{}\"", gvk.Kind, gvk.APIVersion()));
  }
  std::unique_ptr<RuntimeObject> obj = entries_[it->second].factory();
  // The factory doesn't know the kind it was registered for, and one type can serve several, so
  // the kind is set here.
  obj->SetGroupVersionKind(gvk);
  return obj;
}

Result<std::unique_ptr<Object>> Scheme::NewObject(const GroupVersionKind& gvk) const {
  auto obj = New(gvk);
  if (!obj) return Fail(obj.error());
  // Tested before release(), so on failure obj still owns the object and frees it.
  if (dynamic_cast<Object*>(obj->get()) == nullptr) {
    return Fail(Errorf("kind {} is not a resource with object metadata", gvk.String()));
  }
  return std::unique_ptr<Object>(static_cast<Object*>(obj->release()));
}

Result<std::unique_ptr<RuntimeObject>> Scheme::Decode(std::string_view json) const {
  meta::TypeMeta type_meta;
  // The first of two passes over the text: the kind must be known before the object can be
  // created.
  if (auto ok = record::FromJsonText(json, type_meta); !ok) {
    return Fail(Errorf("unable to read the object's kind: {}", ok.error()));
  }
  if (type_meta.Kind.empty()) return Fail("Object 'Kind' is missing in the JSON text");
  auto obj = New(GroupVersionKind::FromAPIVersionAndKind(type_meta.APIVersion, type_meta.Kind));
  if (!obj) return Fail(obj.error());
  if (auto ok = (*obj)->FromJsonText(json); !ok) return Fail(ok.error());
  return obj;
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  std::vector<GroupVersionKind> kinds;
  for (const Entry& e : entries_) kinds.push_back(e.gvk);
  return kinds;
}

std::vector<GroupVersionKind> Scheme::KnownKinds(const GroupVersion& gv) const {
  std::vector<GroupVersionKind> kinds;
  for (const Entry& e : entries_) {
    if (e.gvk.Group == gv.Group && e.gvk.Version == gv.Version) kinds.push_back(e.gvk);
  }
  return kinds;
}

Result<ResourceInfo> Scheme::ResourceFor(const GroupVersionKind& gvk) const {
  auto it = by_kind_.find(gvk);
  // An unregistered kind and a registered one without a REST resource give the same error.
  if (it == by_kind_.end() || !entries_[it->second].resource) {
    return Fail(Errorf("no resource is known for {}", gvk.String()));
  }
  return *entries_[it->second].resource;
}

Result<void> AddMetaTypes(Scheme& scheme) {
  GroupVersion gv{std::string(meta::kMetaGroup), std::string(meta::kMetaVersion)};
  return scheme.AddKnownTypes<meta::Status, meta::ListOptions, meta::WatchEvent>(gv);
}

// Can be called for many groups on one scheme: WatchEvent gets an entry per group-version, while
// the repeated Status and ListOptions under "v1" are accepted as the same pair.
Result<void> AddToGroupVersion(Scheme& scheme, const GroupVersion& gv) {
  if (auto ok = scheme.AddKnownTypes<meta::WatchEvent>(gv); !ok) return ok;
  return scheme.AddUnversionedTypes<meta::Status, meta::ListOptions>(GroupVersion{"", "v1"});
}

void SchemeBuilder::Register(int order, Func func) {
  // upper_bound lands after equal keys, which keeps their order of adding: with keys 1, 2, 5,
  // another 2 goes just before 5.
  auto pos = std::upper_bound(funcs_.begin(), funcs_.end(), order,
                              [](int o, const auto& entry) { return o < entry.first; });
  funcs_.insert(pos, {order, std::move(func)});
}

Result<void> SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const auto& [order, func] : funcs_) {
    // Nothing is rolled back: what earlier functions registered stays in the scheme after an
    // error.
    if (auto ok = func(scheme); !ok) return ok;
  }
  return {};
}

}  // namespace jw::kube
