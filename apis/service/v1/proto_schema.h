// The .proto files of the group, derived from the record declarations.
//
// Each record is a proto3 message named like the record; each field with a
// field number is a field named by its JSON key (an embedded record by the
// name of its role: "type", "meta", "common", ...). The files and the order
// of their messages are fixed below: the order gives each message's index
// in its file's descriptor. The platform's messages come from the files
// under protos/k8s.io/ (written by cmd/protogen/kube_protos.py).
//
// Used by cmd/protogen and by the tests that keep the committed files in
// step with the records; the agent itself does not include it.
#pragma once

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/protos.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1::protos {

// The leading path of the files' registered names.
inline constexpr std::string_view kFileDir = "jobwarden/protos/service/v1/";

inline constexpr std::string_view kMetaFile =
    "k8s.io/apimachinery/pkg/apis/meta/v1/generated.proto";
inline constexpr std::string_view kCoreFile = "k8s.io/api/core/v1/generated.proto";
inline constexpr std::string_view kResourceFile =
    "k8s.io/apimachinery/pkg/api/resource/generated.proto";
inline constexpr std::string_view kIntstrFile =
    "k8s.io/apimachinery/pkg/util/intstr/generated.proto";

// One message of a file: its name, its fields' lines, the full names of
// its map entries, and the files its fields refer to.
struct MessageSchema {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> entries;
  std::set<std::string> refs;     // message names of ours
  std::set<std::string> imports;  // the platform's files
};

struct FileSchema {
  std::string name;  // without kFileDir
  std::vector<MessageSchema> messages;
};

namespace detail {

using record::detail::kIsMap;
using record::detail::kIsOptional;
using record::detail::kIsVector;

template <typename V>
std::string TypeOf(MessageSchema& m) {
  if constexpr (kIsOptional<V> || kIsVector<V>) {
    return TypeOf<typename V::value_type>(m);
  } else if constexpr (record::Record<V>) {
    const std::string name(V::kRecordName);
    if constexpr (record::proto::detail::kWritesZero<V>) {
      const bool meta = name == "TypeMeta" || name == "ObjectMeta" || name == "ListMeta";
      m.imports.insert(std::string(meta ? kMetaFile : kCoreFile));
      return (meta ? ".k8s.io.apimachinery.pkg.apis.meta.v1." : ".k8s.io.api.core.v1.") + name;
    } else {
      m.refs.insert(name);
      return fmt::format(".{}.{}", kProtoPackage, name);
    }
  } else if constexpr (std::is_same_v<V, kube::resource::Quantity>) {
    m.imports.insert(std::string(kResourceFile));
    return ".k8s.io.apimachinery.pkg.api.resource.Quantity";
  } else if constexpr (std::is_same_v<V, kube::meta::Time>) {
    m.imports.insert(std::string(kMetaFile));
    return ".k8s.io.apimachinery.pkg.apis.meta.v1.Time";
  } else if constexpr (std::is_same_v<V, kube::core::IntOrString>) {
    m.imports.insert(std::string(kIntstrFile));
    return ".k8s.io.apimachinery.pkg.util.intstr.IntOrString";
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<V, record::RawJSON> || std::is_same_v<V, record::Bytes>) {
    return "bytes";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<V, double>) {
    return "double";
  } else if constexpr (std::is_integral_v<V>) {
    return fmt::format("{}int{}", std::is_signed_v<V> ? "" : "u", sizeof(V) <= 4 ? 32 : 64);
  } else {
    static_assert(sizeof(V) == 0, "no protobuf type for this field");
  }
}

// The descriptor name of an embedded record, which has no JSON key of its
// own: named by its role in the record that holds it.
inline std::string EmbeddedName(std::string_view owner, std::string_view type) {
  if (type == "TypeMeta") return "type";
  if (type == "CommonStatus") return "common";
  if (type == "Flag") return "flag";
  if (type == "KeyValue") return "kv";
  if (type == "SizingRange") return "range";
  if (type == "EndpointAddress") return "address";
  if (type == "DefinitionReference") return owner == "RunDependency" ? "dependency" : "definition";
  if (type.ends_with("Meta") || type == "MetaDependencyProvision") return "meta";
  if (owner.ends_with("State") && type.ends_with("Status")) return "state";
  if (type.ends_with("Status")) return "status";
  return std::string();
}

// protoc's name of a map field's entry message.
inline std::string EntryName(std::string_view field) {
  std::string name(field);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name + "Entry";
}

template <record::Record T>
MessageSchema Message() {
  MessageSchema m;
  m.name = std::string(T::kRecordName);
  record::detail::ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (!record::detail::kIsRemainder<V>) {
      if (f.tag <= 0) return;
      std::string name(f.key);
      if constexpr (record::Record<V>) {
        if (name.empty()) name = EmbeddedName(m.name, V::kRecordName);
      }
      std::string type;
      if constexpr (kIsMap<V>) {
        type = fmt::format("map<string, {}>", TypeOf<typename V::mapped_type>(m));
        m.entries.push_back(fmt::format("{}.{}.{}", kProtoPackage, m.name, EntryName(name)));
      } else if constexpr (kIsVector<V>) {
        type = "repeated " + TypeOf<V>(m);
      } else {
        type = TypeOf<V>(m);
      }
      m.lines.push_back(fmt::format("{} {} = {};", type, name, f.tag));
    }
  });
  return m;
}

template <record::Record... T>
FileSchema File(std::string name) {
  return FileSchema{std::move(name), {Message<T>()...}};
}

}  // namespace detail

// The files in registration order, each with its messages in order.
inline std::vector<FileSchema> Files() {
  using detail::File;
  return {
      File<EnvironmentList, Environment>("environment.proto"),
      File<OperationList, Operation, OperationSpec, OperationStatus>("operation.proto"),
      File<InstanceList, Instance, InstanceSpec, InstanceStatus, InstanceDependency>(
          "instance.proto"),
      File<NodeList, Node, NodeSpec, NodeStatus>("node.proto"),
      File<ClusterList, Cluster, ClusterSpec, ClusterStatus, ClusterStatusWithEndpoints>(
          "cluster.proto"),
      File<StateList, State, InstanceState, DependencyState, ClusterState, NodeState, EndpointState,
           StateStatus, StateMeta>("state.proto"),
      File<EndpointList, Endpoint, EndpointSpec, EndpointStatus, EndpointStatusWithVo,
           EndpointBackend>("endpoint.proto"),
      File<ConfigList, Config, InstanceConfig, ClusterConfig, NodeConfig, EndpointConfig,
           ConfigStatus, ConfigMeta, ConfigExtension, ConfigRuntimeMeta>("config.proto"),
      File<SettingsList, Settings, SettingsSpec, ClusterSettings, SizingSettings, EndpointSettings,
           NodeSettings, DependencySettings, OperatorSettings, SettingsStatus, SettingsMeta,
           RuntimeSettingsMeta, SetupPresetting, NodePresetting>("settings.proto"),
      File<DefinitionReference, Limits, Flag, AssignedFlag, NodeFlag, KeyValue, OwnedValue,
           CommonStatus, TopologyQuery, ProtoPort, EndpointsGrouped, EndpointAddress, SizingRange,
           ExtensionEntry>("common.proto"),
      File<ProvisionList, Provision, ProvisionSpec, ProvisionStatus, ClusterProvision,
           NodeProvision, EndpointProvision, PrimaryDependencyProvision, MetaDependencyProvision,
           ProvisionMeta, RuntimeProvisionMeta>("provision.proto"),
      File<DefinitionList, Definition, DefinitionSpec, DefinitionStatus, SettingDefinition,
           RunDependency, SettingOverride, Operator, ClusterDefinition, ClusterSizing,
           SpecificSizingDefinition, NodeDefinition, DefinitionMeta, RuntimeDefinitionMeta,
           EndpointDefinition, EndpointAssignment, SetupPredefinition, NodePredefinition>(
          "definition.proto"),
  };
}

// The text of one file; `files` resolves the imports of messages of ours.
inline std::string FileText(const FileSchema& file, const std::vector<FileSchema>& files) {
  std::set<std::string> imports;
  for (const auto& m : file.messages) {
    imports.insert(m.imports.begin(), m.imports.end());
    for (const auto& ref : m.refs) {
      for (const auto& other : files) {
        if (other.name == file.name) continue;
        for (const auto& o : other.messages) {
          if (o.name == ref) imports.insert(std::string(kFileDir) + other.name);
        }
      }
    }
  }
  std::string out = "// Generated from the record declarations by cmd/protogen; do not edit.\n";
  out += "syntax = \"proto3\";\n\n";
  out += fmt::format("package {};\n\n", kProtoPackage);
  for (const auto& i : imports) out += fmt::format("import \"{}\";\n", i);
  if (!imports.empty()) out += "\n";
  for (const auto& m : file.messages) {
    out += fmt::format("message {} {{\n", m.name);
    for (const auto& line : m.lines) out += "  " + line + "\n";
    out += "}\n\n";
  }
  out.pop_back();
  return out;
}

}  // namespace jw::apis::service::v1::protos
