// The object interfaces of the API machinery.
//
//   RuntimeObject  anything with type metadata that the scheme can name
//                  (resources, lists, Status, WatchEvent, ListOptions);
//   Object         a resource with object metadata and its accessors;
//   ListObject     a list of resources with list metadata.
//
// A kind is a record (see utils/record/record.h) that derives from one of
// the CRTP bases below; they implement every virtual from the record's
// field declaration:
//
//   class Operation : public kube::ObjectBase<Operation> {
//    public:
//     meta::TypeMeta TypeMeta;      // declared Inline
//     meta::ObjectMeta ObjectMeta;  // declared under "metadata"
//     ...
//     static constexpr std::string_view kRecordName = "Operation";
//     static constexpr auto Fields() { ... }
//   };
//   class OperationList : public kube::ListBase<OperationList, Operation> {
//    public:
//     meta::TypeMeta TypeMeta; meta::ListMeta ListMeta; std::vector<Operation> Items; ...
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta/group_version.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"
#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::kube {

// The namespace of objects that name none.
inline constexpr std::string_view kNamespaceDefault = "default";

class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;

  // The Go-style type name of the record ("Operation").
  virtual std::string_view RecordName() const = 0;

  virtual meta::TypeMeta& GetTypeMeta() = 0;
  virtual const meta::TypeMeta& GetTypeMeta() const = 0;
  // From apiVersion and kind; empty when they are not set.
  GroupVersionKind GetGroupVersionKind() const;
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  virtual std::unique_ptr<RuntimeObject> Clone() const = 0;
  // Sets every field back to its zero value.
  virtual void Reset() = 0;

  virtual nlohmann::json ToJson() const = 0;
  virtual std::string ToJsonText() const = 0;
  // Decoding replaces the whole object; wrong member types are errors.
  virtual Result<void> FromJson(const nlohmann::json& doc) = 0;
  virtual Result<void> FromJsonText(std::string_view text) = 0;

  // Debug text: "&Operation{...}".
  virtual std::string String() const = 0;
  // Same type and equal field by field.
  virtual bool Equals(const RuntimeObject& other) const = 0;
  // Difference lines "Path: this != before" (empty when equal). A `before`
  // of another type gives one line comparing the two full texts.
  virtual std::vector<std::string> Diff(const RuntimeObject& before) const = 0;
  // The comparison against nothing: full text + " != <nil pointer>".
  std::string ContentsLine() const;

 protected:
  RuntimeObject() = default;
  RuntimeObject(const RuntimeObject&) = default;
  RuntimeObject& operator=(const RuntimeObject&) = default;
  RuntimeObject(RuntimeObject&&) = default;
  RuntimeObject& operator=(RuntimeObject&&) = default;
};

class Object : public RuntimeObject {
 public:
  virtual meta::ObjectMeta& GetObjectMeta() = 0;
  virtual const meta::ObjectMeta& GetObjectMeta() const = 0;
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

  const std::string& GetName() const { return GetObjectMeta().Name; }
  void SetName(std::string_view v) { GetObjectMeta().Name = v; }
  const std::string& GetGenerateName() const { return GetObjectMeta().GenerateName; }
  void SetGenerateName(std::string_view v) { GetObjectMeta().GenerateName = v; }
  const std::string& GetNamespace() const { return GetObjectMeta().Namespace; }
  void SetNamespace(std::string_view v) { GetObjectMeta().Namespace = v; }
  const std::string& GetSelfLink() const { return GetObjectMeta().SelfLink; }
  void SetSelfLink(std::string_view v) { GetObjectMeta().SelfLink = v; }
  const std::string& GetUID() const { return GetObjectMeta().UID; }
  void SetUID(std::string_view v) { GetObjectMeta().UID = v; }
  const std::string& GetResourceVersion() const { return GetObjectMeta().ResourceVersion; }
  void SetResourceVersion(std::string_view v) { GetObjectMeta().ResourceVersion = v; }
  std::int64_t GetGeneration() const { return GetObjectMeta().Generation; }
  void SetGeneration(std::int64_t v) { GetObjectMeta().Generation = v; }
  const meta::Time& GetCreationTimestamp() const { return GetObjectMeta().CreationTimestamp; }
  void SetCreationTimestamp(const meta::Time& v) { GetObjectMeta().CreationTimestamp = v; }
  const std::optional<meta::Time>& GetDeletionTimestamp() const {
    return GetObjectMeta().DeletionTimestamp;
  }
  void SetDeletionTimestamp(std::optional<meta::Time> v) { GetObjectMeta().DeletionTimestamp = v; }
  const std::optional<std::int64_t>& GetDeletionGracePeriodSeconds() const {
    return GetObjectMeta().DeletionGracePeriodSeconds;
  }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) {
    GetObjectMeta().DeletionGracePeriodSeconds = v;
  }
  const std::map<std::string, std::string>& GetLabels() const { return GetObjectMeta().Labels; }
  void SetLabels(std::map<std::string, std::string> v) { GetObjectMeta().Labels = std::move(v); }
  const std::map<std::string, std::string>& GetAnnotations() const {
    return GetObjectMeta().Annotations;
  }
  void SetAnnotations(std::map<std::string, std::string> v) {
    GetObjectMeta().Annotations = std::move(v);
  }
  const std::vector<std::string>& GetFinalizers() const { return GetObjectMeta().Finalizers; }
  void SetFinalizers(std::vector<std::string> v) { GetObjectMeta().Finalizers = std::move(v); }
  const std::vector<meta::OwnerReference>& GetOwnerReferences() const {
    return GetObjectMeta().OwnerReferences;
  }
  void SetOwnerReferences(std::vector<meta::OwnerReference> v) {
    GetObjectMeta().OwnerReferences = std::move(v);
  }
  const std::vector<meta::ManagedFieldsEntry>& GetManagedFields() const {
    return GetObjectMeta().ManagedFields;
  }
  void SetManagedFields(std::vector<meta::ManagedFieldsEntry> v) {
    GetObjectMeta().ManagedFields = std::move(v);
  }
  std::string GetClusterName() const { return GetObjectMeta().GetClusterName(); }
  void SetClusterName(std::string_view v) { GetObjectMeta().SetClusterName(v); }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(Object&&) = default;
};

class ListObject : public RuntimeObject {
 public:
  virtual meta::ListMeta& GetListMeta() = 0;
  virtual const meta::ListMeta& GetListMeta() const = 0;
  virtual std::unique_ptr<ListObject> DeepCopyList() const = 0;

  virtual std::size_t ItemCount() const = 0;
  virtual Object& ItemAt(std::size_t index) = 0;
  virtual const Object& ItemAt(std::size_t index) const = 0;
  // A new, empty object of the item type.
  virtual std::unique_ptr<Object> NewItem() const = 0;
  // Appends a copy of `item`; an item of another type is an error.
  virtual Result<void> AppendItem(const Object& item) = 0;
  virtual void ClearItems() = 0;
  // Moves the items out as separate objects, leaving the list empty.
  virtual std::vector<std::unique_ptr<Object>> TakeItems() = 0;

  const std::string& GetResourceVersion() const { return GetListMeta().ResourceVersion; }
  void SetResourceVersion(std::string_view v) { GetListMeta().ResourceVersion = v; }
  const std::string& GetContinue() const { return GetListMeta().Continue; }
  void SetContinue(std::string_view v) { GetListMeta().Continue = v; }
  const std::optional<std::int64_t>& GetRemainingItemCount() const {
    return GetListMeta().RemainingItemCount;
  }
  void SetRemainingItemCount(std::optional<std::int64_t> v) {
    GetListMeta().RemainingItemCount = v;
  }
  const std::string& GetSelfLink() const { return GetListMeta().SelfLink; }
  void SetSelfLink(std::string_view v) { GetListMeta().SelfLink = v; }

 protected:
  ListObject() = default;
  ListObject(const ListObject&) = default;
  ListObject& operator=(const ListObject&) = default;
  ListObject(ListObject&&) = default;
  ListObject& operator=(ListObject&&) = default;
};

namespace detail {
std::vector<std::string> MismatchDiff(const RuntimeObject& newer, const RuntimeObject& older);
}  // namespace detail

// Implements the RuntimeObject virtuals of `Derived` (a record with a
// `TypeMeta` member) on top of `Interface`.
template <typename Derived, typename Interface = RuntimeObject>
class RecordObject : public Interface {
 public:
  std::string_view RecordName() const override { return Derived::kRecordName; }
  meta::TypeMeta& GetTypeMeta() override { return self().TypeMeta; }
  const meta::TypeMeta& GetTypeMeta() const override { return self().TypeMeta; }

  std::unique_ptr<RuntimeObject> Clone() const override {
    return std::make_unique<Derived>(self());
  }
  void Reset() override { record::Reset(self()); }

  nlohmann::json ToJson() const override { return record::ToJson(self()); }
  std::string ToJsonText() const override { return record::ToJsonText(self()); }
  Result<void> FromJson(const nlohmann::json& doc) override {
    return record::FromJson(doc, self());
  }
  Result<void> FromJsonText(std::string_view text) override {
    return record::FromJsonText(text, self());
  }

  std::string String() const override { return record::String(self()); }
  bool Equals(const RuntimeObject& other) const override {
    const auto* same = dynamic_cast<const Derived*>(&other);
    return same != nullptr && record::Equal(self(), *same);
  }
  std::vector<std::string> Diff(const RuntimeObject& before) const override {
    const auto* same = dynamic_cast<const Derived*>(&before);
    if (same == nullptr) return detail::MismatchDiff(*this, before);
    return record::Diff(self(), *same);
  }

  // Value-typed conveniences of every kind.
  Derived DeepCopy() const { return self(); }
  void DeepCopyInto(Derived* out) const { *out = self(); }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A resource kind: `Derived` has `TypeMeta` and `ObjectMeta` members.
// `Interface` may be a richer interface derived from Object.
template <typename Derived, typename Interface = Object>
class ObjectBase : public RecordObject<Derived, Interface> {
 public:
  meta::ObjectMeta& GetObjectMeta() override { return this->self().ObjectMeta; }
  const meta::ObjectMeta& GetObjectMeta() const override { return this->self().ObjectMeta; }
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Derived>(this->self());
  }
};

// A list kind: `Derived` has `TypeMeta`, `ListMeta` and `std::vector<Item> Items`.
template <typename Derived, typename Item>
class ListBase : public RecordObject<Derived, ListObject> {
 public:
  meta::ListMeta& GetListMeta() override { return this->self().ListMeta; }
  const meta::ListMeta& GetListMeta() const override { return this->self().ListMeta; }
  std::unique_ptr<ListObject> DeepCopyList() const override {
    return std::make_unique<Derived>(this->self());
  }

  std::size_t ItemCount() const override { return this->self().Items.size(); }
  Object& ItemAt(std::size_t index) override { return this->self().Items.at(index); }
  const Object& ItemAt(std::size_t index) const override { return this->self().Items.at(index); }
  std::unique_ptr<Object> NewItem() const override { return std::make_unique<Item>(); }
  Result<void> AppendItem(const Object& item) override {
    const auto* typed = dynamic_cast<const Item*>(&item);
    if (typed == nullptr) {
      return Fail(Errorf("cannot add a {} to a {}", item.RecordName(), Derived::kRecordName));
    }
    this->self().Items.push_back(*typed);
    return {};
  }
  void ClearItems() override { this->self().Items.clear(); }
  std::vector<std::unique_ptr<Object>> TakeItems() override {
    std::vector<std::unique_ptr<Object>> out;
    out.reserve(this->self().Items.size());
    for (Item& item : this->self().Items) out.push_back(std::make_unique<Item>(std::move(item)));
    this->self().Items.clear();
    return out;
  }
  const std::vector<Item>& GetItems() const { return this->self().Items; }
};

}  // namespace jw::kube
