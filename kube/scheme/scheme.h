// The type registry: which C++ type is which group-version-kind.
//
// Kinds are registered once at start (AddKnownTypes, SchemeBuilder) and
// then only read; concurrent reads need no lock, but registration must
// happen before the scheme is shared between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "utils/error/error.h"

namespace jw::kube {

// A type that names its REST resource: `static ResourceInfo Resource();`.
template <typename T>
concept HasResource = requires {
  { T::Resource() } -> std::convertible_to<ResourceInfo>;
};

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<RuntimeObject>()>;

  // Registers `gvk` for the C++ type `type`. Registering the same pair again
  // is harmless; a kind already taken by another type is an error.
  Result<void> AddKnownTypeWithName(const GroupVersionKind& gvk, std::type_index type,
                                    Factory factory, std::optional<ResourceInfo> resource = {});

  // Registers each T under its record name in `gv`, in order. A resource
  // type (T::Resource()) also registers its REST resource; a list type
  // (with `Items`) takes the resource of its items.
  template <typename... T>
  Result<void> AddKnownTypes(const GroupVersion& gv) {
    Result<void> result;
    ((result = result ? AddOne<T>(gv.WithKind(T::kRecordName), false) : result), ...);
    return result;
  }

  // Kinds that mean the same in every group (Status, options): registered
  // under `gv` and recognised by kind alone for ObjectKinds of the type.
  template <typename... T>
  Result<void> AddUnversionedTypes(const GroupVersion& gv) {
    Result<void> result;
    ((result = result ? AddOne<T>(gv.WithKind(T::kRecordName), true) : result), ...);
    return result;
  }

  // The kinds registered for the object's type, in registration order; an
  // error when the type is not registered.
  Result<std::vector<GroupVersionKind>> ObjectKinds(const RuntimeObject& obj) const;
  bool Recognizes(const GroupVersionKind& gvk) const;
  bool IsUnversioned(const RuntimeObject& obj) const;
  // A new, empty object of the kind, with its apiVersion and kind set.
  Result<std::unique_ptr<RuntimeObject>> New(const GroupVersionKind& gvk) const;
  // Same, as a resource (an error for kinds that are not resources).
  Result<std::unique_ptr<Object>> NewObject(const GroupVersionKind& gvk) const;
  // Reads apiVersion and kind from JSON text and decodes it into a new object.
  Result<std::unique_ptr<RuntimeObject>> Decode(std::string_view json) const;

  // Every registered kind in registration order.
  std::vector<GroupVersionKind> AllKnownKinds() const;
  // The kinds of one group-version in registration order.
  std::vector<GroupVersionKind> KnownKinds(const GroupVersion& gv) const;
  // The REST resource of a kind (list kinds give their items' resource).
  Result<ResourceInfo> ResourceFor(const GroupVersionKind& gvk) const;

 private:
  struct Entry {
    GroupVersionKind gvk;
    std::type_index type;
    Factory factory;
    std::optional<ResourceInfo> resource;
  };

  template <typename T>
  Result<void> AddOne(const GroupVersionKind& gvk, bool unversioned) {
    std::optional<ResourceInfo> resource;
    if constexpr (HasResource<T>) {
      resource = T::Resource();
    } else if constexpr (requires(T t) { t.Items; }) {
      using Item = typename decltype(T::Items)::value_type;
      if constexpr (HasResource<Item>) resource = Item::Resource();
    }
    if (unversioned) unversioned_.emplace(std::type_index(typeid(T)));
    return AddKnownTypeWithName(
        gvk, std::type_index(typeid(T)), [] { return std::make_unique<T>(); }, resource);
  }

  std::vector<Entry> entries_;                       // registration order
  std::map<GroupVersionKind, std::size_t> by_kind_;  // index into entries_
  std::multimap<std::type_index, std::size_t> by_type_;
  std::set<std::type_index> unversioned_;
};

// Registers the meta API's kinds of the platform: Status, ListOptions and
// WatchEvent under meta.k8s.io/v1.
Result<void> AddMetaTypes(Scheme& scheme);

// What every API group adds beside its own kinds: WatchEvent under `gv`,
// and Status and ListOptions as unversioned kinds of the core group "v1".
Result<void> AddToGroupVersion(Scheme& scheme, const GroupVersion& gv);

// Collects a group's registration functions and applies them in order.
// Each function has an order key; functions run by ascending key (then in
// the order they were added), whatever order the program added them in.
class SchemeBuilder {
 public:
  using Func = std::function<Result<void>(Scheme&)>;

  explicit SchemeBuilder(GroupVersion gv) : gv_(std::move(gv)) {}

  const GroupVersion& GetGroupVersion() const { return gv_; }
  void Register(int order, Func func);
  // Applies every function in order; stops at and returns the first error.
  Result<void> AddToScheme(Scheme& scheme) const;
  std::size_t Size() const { return funcs_.size(); }

 private:
  GroupVersion gv_;
  std::vector<std::pair<int, Func>> funcs_;
};

}  // namespace jw::kube
