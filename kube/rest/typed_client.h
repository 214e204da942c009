// Reads and writes of one kind as its C++ record.
//
//   TypedClient<v1::Operation> ops(client);
//   v1::Operation op;
//   if (auto ok = ops.Get("default", "x", op); !ok) ...   // op holds the server's object
//   op.Spec->Cancel = true;
//   ops.Update(op);                                       // op holds the answer (new version)
//
// Every call that the server answers with an object fills the passed object
// with that answer, so its resourceVersion is current for the next write.
//
// Built-in kinds that a server also serves in protobuf (runtime::ProtobufKind)
// may travel in it:
//   TypedClient<core::Namespace> namespaces(client, WireFormat::Protobuf);
#pragma once

#include <concepts>
#include <memory>
#include <stop_token>
#include <string_view>

#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/rest/resource_client.h"
#include "kube/runtime/protobuf.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

// A resource kind that names its REST resource.
template <typename T>
concept TypedResource = std::derived_from<T, Object> && requires {
  { T::Resource() } -> std::convertible_to<ResourceInfo>;
};

template <TypedResource T>
class TypedClient {
 public:
  explicit TypedClient(std::shared_ptr<RESTClient> client)
      : info_(T::Resource()), resources_(std::move(client), ResourceOf(info_)) {}

  TypedClient(std::shared_ptr<RESTClient> client,
              WireFormat format) requires runtime::ProtobufKind<T>
      : info_(T::Resource()), resources_(std::move(client), ResourceOf(info_), format) {}

  const ResourceClient& resources() const { return resources_; }

  Result<> Get(std::string_view ns, std::string_view name, T& out,
               std::stop_token stop = {}) const {
    return Decode(resources_.GetRaw(ns, name, std::move(stop)), out);
  }

  // Fills a list kind (T's list, e.g. OperationList) with one page.
  template <std::derived_from<ListObject> L>
  Result<> List(std::string_view ns, L& out, const ListOptions& options = {},
                std::stop_token stop = {}) const {
    return Decode(resources_.ListRaw(ns, options, std::move(stop)), out);
  }

  Result<> Create(T& object, std::stop_token stop = {}) const {
    return Decode(resources_.CreateRaw(object.GetNamespace(), object.GetName(), Encode(object),
                                       std::move(stop)),
                  object);
  }

  Result<> Update(T& object, std::stop_token stop = {}) const {
    return Decode(resources_.UpdateRaw(object.GetNamespace(), object.GetName(), Encode(object),
                                       std::move(stop)),
                  object);
  }

  Result<> UpdateStatus(T& object, std::stop_token stop = {}) const {
    return Decode(resources_.UpdateStatusRaw(object.GetNamespace(), object.GetName(),
                                             Encode(object), std::move(stop)),
                  object);
  }

  // Applies a patch to the object named by `object` and fills it with the result.
  // The patch itself is JSON in either wire format.
  Result<> Patch(T& object, const nlohmann::json& patch, PatchType type = PatchType::Merge,
                 std::stop_token stop = {}) const {
    return Decode(resources_.PatchRaw(object.GetNamespace(), object.GetName(), patch.dump(), type,
                                      std::move(stop)),
                  object);
  }

  Result<> Delete(const T& object, const DeleteOptions& options = {},
                  std::stop_token stop = {}) const {
    return resources_.Delete(object.GetNamespace(), object.GetName(), options, std::move(stop));
  }

 private:
  bool Protobuf() const { return resources_.format() == WireFormat::Protobuf; }

  // The object in the client's wire format, with the kind's apiVersion and
  // kind when the object does not carry them.
  Body Encode(const T& object) const {
    GroupVersionKind gvk = info_.GetGroupVersionKind();
    if constexpr (runtime::ProtobufKind<T>) {
      if (Protobuf()) {
        return Body{std::string(runtime::kProtobufContentType),
                    runtime::EncodeObject(object, gvk.APIVersion(), gvk.Kind)};
      }
    }
    const meta::TypeMeta& type = object.GetTypeMeta();
    if (!type.APIVersion.empty() && !type.Kind.empty()) {
      return Body{std::string(kJSONContentType), object.ToJsonText()};
    }
    T typed = object;
    if (type.APIVersion.empty()) typed.GetTypeMeta().APIVersion = gvk.APIVersion();
    if (type.Kind.empty()) typed.GetTypeMeta().Kind = gvk.Kind;
    return Body{std::string(kJSONContentType), typed.ToJsonText()};
  }

  // Reads the server's answer into `out`: one in the protobuf envelope
  // replaces it (its type from the envelope, as a JSON answer carries it);
  // one in JSON is read as JSON, which a protobuf client gets for kinds
  // without a protobuf form.
  template <typename O>
  Result<> Decode(Result<Body> answer, O& out) const {
    if (!answer) return Fail(answer.error());
    if (!answer->IsProtobuf()) {
      if (auto ok = out.FromJsonText(answer->bytes); !ok) {
        return Fail(Errorf("decoding {} from the server: {}", info_.Kind, ok.error()));
      }
      return {};
    }
    if constexpr (runtime::ProtobufKind<O>) {
      auto unknown = runtime::DecodeEnvelope(answer->bytes);
      if (!unknown)
        return Fail(Errorf("decoding {} from the server: {}", info_.Kind, unknown.error()));
      if (unknown->TypeMeta.Kind != O::kRecordName) {
        return Fail(Errorf("decoding {} from the server: the answer holds a {}", O::kRecordName,
                           unknown->TypeMeta.Kind));
      }
      out.Reset();
      if (auto ok = record::proto::Unmarshal(unknown->Raw.Data(), out); !ok) {
        return Fail(Errorf("decoding {} from the server: {}", O::kRecordName, ok.error()));
      }
      out.GetTypeMeta().APIVersion = unknown->TypeMeta.APIVersion;
      out.GetTypeMeta().Kind = unknown->TypeMeta.Kind;
      return {};
    } else {
      return Fail(
          Errorf("decoding {} from the server: an answer in protobuf, which the kind "
                 "lacks",
                 info_.Kind));
    }
  }

  ResourceInfo info_;
  ResourceClient resources_;
};

}  // namespace jw::kube::rest
