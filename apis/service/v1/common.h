// Small records that the kinds of the service group share: definition
// references, limits, flags, key-value pairs, owned values, topology
// queries, ports, endpoint addresses, sizing ranges and extension entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/service/v1/status.h"
#include "kube/core/types.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "kube/resource/quantity.h"
#include "utils/record/bytes.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

// Enumerated texts. Their values are passed through unchecked.
using NetworkMode = std::string;
using FlagTo = std::string;
using FlagFrom = std::string;
using SettingFrom = std::string;
using DependencySettingFrom = std::string;
using TopologyFormat = std::string;
using TopologyScope = std::string;
using ConfigMode = std::string;

// Three plain strings, empty by default, that name a service definition with or without its
// version. Self() drops the version, so references to two versions of one definition give the same
// Self() text but different Pretty() texts.
struct DefinitionReference : record::Methods<DefinitionReference> {
  std::string Vendor;
  std::string Name;
  std::string Version;

  const std::string& GetVendor() const { return Vendor; }
  const std::string& GetName() const { return Name; }
  const std::string& GetVersion() const { return Version; }

  // vendor/name@version
  std::string Pretty() const;
  // vendor/name
  std::string Self() const;
  // Returns the object itself. Definition has a method of the same name that builds a reference,
  // so generic code can ask either one for its reference with the same call. Here the result
  // refers to this object and must not outlive it.
  const v1::DefinitionReference& GetDefinitionReference() const { return *this; }

  static constexpr std::string_view kRecordName = "DefinitionReference";
  static constexpr auto Fields() {
    using T = DefinitionReference;
    // The order vendor, name, version is also the order of the parts in Pretty(). A missing part
    // is an empty string, as there is no separate unset state.
    return std::tuple(record::Field("Vendor", "vendor", &T::Vendor, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Vendor of the referenced service definition."),
                      record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Name of the referenced service definition."),
                      record::Field("Version", "version", &T::Version, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Version of the referenced service definition."));
  }
  JW_RECORD_SEPARATE(DefinitionReference);
};

// Each quantity is optional on its own, so a record can limit CPU and leave memory open. An unset
// quantity is not the same as a quantity of zero, and code that reads limits must keep the two
// apart.
struct Limits : record::Methods<Limits> {
  std::optional<kube::resource::Quantity> CPU;
  std::optional<kube::resource::Quantity> RAM;
  std::optional<kube::resource::Quantity> RootFS;

  // Null stands for "no limit given". The pointer leads into the optional, so a later reset of CPU
  // leaves it dangling; the two getters below work the same way.
  const kube::resource::Quantity* GetCPU() const { return CPU ? &*CPU : nullptr; }
  const kube::resource::Quantity* GetRAM() const { return RAM ? &*RAM : nullptr; }
  const kube::resource::Quantity* GetRootFS() const { return RootFS ? &*RootFS : nullptr; }

  static constexpr std::string_view kRecordName = "Limits";
  static constexpr auto Fields() {
    using T = Limits;
    return std::tuple(record::Field("CPU", "cpu", &T::CPU, record::OmitEmpty)
                          .Tag(1)
                          .Doc("CPU limit, a Kubernetes quantity."),
                      record::Field("RAM", "ram", &T::RAM, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Memory limit, a Kubernetes quantity."),
                      record::Field("RootFS", "rootfs", &T::RootFS, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Root file system size limit, a Kubernetes quantity."));
  }
  JW_RECORD_SEPARATE(Limits);
};

// Describes a flag by its key and by where its value comes from. The value can be given directly
// in Value or named through Setting, Env or Event. The struct does not tie From to the member it
// goes with, so a reader has to look at From and then pick the member.
struct Flag : record::Methods<Flag> {
  std::string Key;
  FlagFrom From;
  // Kept as raw JSON, so a number, a string, a list or an object fits without a type of its own.
  // The text "5" with its quotes and the bare number 5 are therefore different values.
  record::RawJSON Value;
  std::string Setting;
  std::string Env;
  std::string Event;

  const std::string& GetKey() const { return Key; }
  const FlagFrom& GetFrom() const { return From; }
  const record::RawJSON& GetValue() const { return Value; }
  const std::string& GetSetting() const { return Setting; }
  const std::string& GetEnv() const { return Env; }
  const std::string& GetEvent() const { return Event; }

  // Returns the object itself, matching AssignedFlag::GetFlag, so template code can take either
  // type and reach the Flag in the same way.
  const v1::Flag& GetFlag() const { return *this; }

  static constexpr std::string_view kRecordName = "Flag";
  static constexpr auto Fields() {
    using T = Flag;
    return std::tuple(
        record::Field("Key", "key", &T::Key, record::OmitEmpty).Tag(1).Doc("Name of the flag."),
        record::Field("From", "from", &T::From, record::OmitEmpty)
            .Tag(2)
            .Doc("Where the flag's value comes from."),
        record::Field("Value", "value", &T::Value, record::OmitEmpty)
            .Tag(3)
            .Doc("Value of the flag, any JSON value."),
        record::Field("Setting", "setting", &T::Setting, record::OmitEmpty)
            .Tag(4)
            .Doc("Setting that gives the flag's value."),
        record::Field("Env", "env", &T::Env, record::OmitEmpty)
            .Tag(5)
            .Doc("Environment variable that gives the flag's value."),
        record::Field("Event", "event", &T::Event, record::OmitEmpty)
            .Tag(6)
            .Doc("Event that gives the flag's value."));
  }
  JW_RECORD_SEPARATE(Flag);
};

// Adds a destination to a Flag by holding it as a member, not by inheriting from it. Key, From and
// the other parts are reached through GetFlag().
struct AssignedFlag : record::Methods<AssignedFlag> {
  // The type is written v1::Flag because the member takes the name Flag inside this struct; the
  // plain name would be ambiguous to the compiler.
  v1::Flag Flag;
  FlagTo To;

  const FlagTo& GetTo() const { return To; }

  const v1::Flag& GetFlag() const { return Flag; }

  static constexpr std::string_view kRecordName = "AssignedFlag";
  static constexpr auto Fields() {
    using T = AssignedFlag;
    // Inlining puts "to" at the same level as the flag's own "key", "from", "value", "setting",
    // "env" and "event". A field added to Flag must not use the name "to", and a field added here
    // must avoid those six.
    return std::tuple(record::Field("Flag", "", &T::Flag, record::Inline).Tag(1),
                      record::Field("To", "to", &T::To, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Where the flag is handed to."));
  }
  JW_RECORD_SEPARATE(AssignedFlag);
};

// A name with a free-form value. NodeFlag inlines it to add a destination, while TopologyQuery
// holds a plain list of them.
struct KeyValue : record::Methods<KeyValue> {
  std::string Key;
  record::RawJSON Value;

  const std::string& GetKey() const { return Key; }
  const record::RawJSON& GetValue() const { return Value; }

  static constexpr std::string_view kRecordName = "KeyValue";
  static constexpr auto Fields() {
    using T = KeyValue;
    return std::tuple(
        record::Field("Key", "key", &T::Key, record::OmitEmpty).Tag(1).Doc("Name of the entry."),
        record::Field("Value", "value", &T::Value, record::OmitEmpty)
            .Tag(2)
            .Doc("Value of the entry, any JSON value."));
  }
  JW_RECORD_SEPARATE(KeyValue);
};

// The counterpart of AssignedFlag for a flag whose value is already known: it carries a key and a
// value, with no From, Setting, Env or Event to look up.
struct NodeFlag : record::Methods<NodeFlag> {
  v1::KeyValue KeyValue;
  FlagTo To;

  const v1::KeyValue& GetKeyValue() const { return KeyValue; }
  const FlagTo& GetTo() const { return To; }

  static constexpr std::string_view kRecordName = "NodeFlag";
  static constexpr auto Fields() {
    using T = NodeFlag;
    // To has tag 3 although it is the second entry, so tags can't be worked out by counting
    // entries. Leave the number as it is, since a changed tag would no longer match data encoded
    // with 3.
    return std::tuple(record::Field("KeyValue", "", &T::KeyValue, record::Inline).Tag(1),
                      record::Field("To", "to", &T::To, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Where the flag is handed to."));
  }
  JW_RECORD_SEPARATE(NodeFlag);
};

// A value together with who set it and why. The config records use it as the map value for labels,
// flags, settings, limits and credentials, so ownership is tracked for each single entry and not
// for a whole map.
struct OwnedValue : record::Methods<OwnedValue> {
  record::RawJSON Value;
  std::string Owner;
  // Held as bytes rather than as a string, while its field description gives base64 text as the
  // written form. Code that shows the reason to people should not assume that it is printable.
  record::Bytes Reason;

  const record::RawJSON& GetValue() const { return Value; }
  const std::string& GetOwner() const { return Owner; }
  const record::Bytes& GetReason() const { return Reason; }

  static constexpr std::string_view kRecordName = "OwnedValue";
  static constexpr auto Fields() {
    using T = OwnedValue;
    return std::tuple(record::Field("Value", "value", &T::Value, record::OmitEmpty)
                          .Tag(1)
                          .Doc("The value, any JSON value."),
                      record::Field("Owner", "owner", &T::Owner, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Name of the value's owner."),
                      record::Field("Reason", "reason", &T::Reason, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Why the value was set, base64 text."));
  }
  JW_RECORD_SEPARATE(OwnedValue);
};

// Names a query and the way its result is shaped. Format and Scope are aliases of std::string, so
// the compiler accepts any text for them and does not stop one from being passed in place of the
// other.
struct TopologyQuery : record::Methods<TopologyQuery> {
  std::string Name;
  // A list and not a map, so order is kept and the same key can occur twice. Code that looks up a
  // key has to decide which entry counts.
  std::vector<v1::KeyValue> Flags;
  TopologyFormat Format;
  // The order of the keys is kept as given, so grouping by "a" then "b" stays distinct from "b"
  // then "a". An empty list means that no grouping key was named.
  std::vector<std::string> GroupBy;
  TopologyScope Scope;

  const std::string& GetName() const { return Name; }
  const std::vector<v1::KeyValue>& GetFlags() const { return Flags; }
  const TopologyFormat& GetFormat() const { return Format; }
  const std::vector<std::string>& GetGroupBy() const { return GroupBy; }
  const TopologyScope& GetScope() const { return Scope; }

  static constexpr std::string_view kRecordName = "TopologyQuery";
  static constexpr auto Fields() {
    using T = TopologyQuery;
    return std::tuple(record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Name of the topology query."),
                      record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Flags handed to the query."),
                      record::Field("Format", "format", &T::Format, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Output format of the query."),
                      record::Field("GroupBy", "groupby", &T::GroupBy, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Keys the query's result is grouped by."),
                      record::Field("Scope", "scope", &T::Scope, record::OmitEmpty)
                          .Tag(5)
                          .Doc("Scope of the query."));
  }
  JW_RECORD_SEPARATE(TopologyQuery);
};

// A port with its protocol. The same number can stand in two entries with different protocols, for
// example 53 for both TCP and UDP, so the number alone does not identify an entry.
struct ProtoPort : record::Methods<ProtoPort> {
  std::string Name;
  kube::core::Protocol Protocol;
  // Starts at 0 so that a default-made record has a defined value. There is no separate unset
  // state, so 0 also stands for "not given". The type is signed and wider than a port needs, and
  // the record itself does not limit it to 0 to 65535.
  std::int32_t Port = 0;

  const std::string& GetName() const { return Name; }
  const kube::core::Protocol& GetProtocol() const { return Protocol; }
  std::int32_t GetPort() const { return Port; }

  static constexpr std::string_view kRecordName = "ProtoPort";
  static constexpr auto Fields() {
    using T = ProtoPort;
    return std::tuple(
        record::Field("Name", "name", &T::Name, record::OmitEmpty).Tag(1).Doc("Name of the port."),
        record::Field("Protocol", "protocol", &T::Protocol, record::OmitEmpty)
            .Tag(2)
            .Doc("Protocol of the port: TCP, UDP or SCTP."),
        record::Field("Port", "port", &T::Port, record::OmitEmpty).Tag(3).Doc("Port number."));
  }
  JW_RECORD_SEPARATE(ProtoPort);
};

// One address in two possible forms. Both strings start empty and the struct doesn't demand either
// of them, so a reader should test which one is filled before using it.
struct EndpointAddress : record::Methods<EndpointAddress> {
  std::string IP;
  std::string FQDN;

  const std::string& GetIP() const { return IP; }
  const std::string& GetFQDN() const { return FQDN; }

  static constexpr std::string_view kRecordName = "EndpointAddress";
  static constexpr auto Fields() {
    using T = EndpointAddress;
    return std::tuple(
        record::Field("IP", "ip", &T::IP, record::OmitEmpty).Tag(1).Doc("IP address."),
        record::Field("FQDN", "fqdn", &T::FQDN, record::OmitEmpty)
            .Tag(2)
            .Doc("Fully qualified domain name."));
  }
  JW_RECORD_SEPARATE(EndpointAddress);
};

// Ports and addresses are two independent lists, not pairs matched by index. A group with 2 ports
// and 3 addresses holds 5 entries in all, and the lists may differ in length.
struct EndpointsGrouped : record::Methods<EndpointsGrouped> {
  std::vector<v1::ProtoPort> Ports;
  std::vector<v1::EndpointAddress> Addresses;

  const std::vector<v1::ProtoPort>& GetPorts() const { return Ports; }
  const std::vector<v1::EndpointAddress>& GetAddresses() const { return Addresses; }

  static constexpr std::string_view kRecordName = "EndpointsGrouped";
  static constexpr auto Fields() {
    using T = EndpointsGrouped;
    return std::tuple(record::Field("Ports", "ports", &T::Ports, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Ports of the group of endpoints."),
                      record::Field("Addresses", "addresses", &T::Addresses, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Addresses of the group of endpoints."));
  }
  JW_RECORD_SEPARATE(EndpointsGrouped);
};

// Node counts for the size of a cluster, stored as given. The struct does not compare them with
// each other, so keeping Minimum, Initial and Maximum in order is up to the code that fills or
// reads them.
struct SizingRange : record::Methods<SizingRange> {
  // All four counts are unsigned, so a difference below zero wraps: 1 - 2 gives 4294967295.
  // Compare two counts before subtracting one from the other.
  std::uint32_t Initial = 0;
  std::uint32_t Increment = 0;
  std::uint32_t Minimum = 0;
  std::uint32_t Maximum = 0;

  std::uint32_t GetInitial() const { return Initial; }
  std::uint32_t GetIncrement() const { return Increment; }
  std::uint32_t GetMinimum() const { return Minimum; }
  std::uint32_t GetMaximum() const { return Maximum; }

  static constexpr std::string_view kRecordName = "SizingRange";
  static constexpr auto Fields() {
    using T = SizingRange;
    // The written order is initial, increment, minimum, maximum, the same as the member order. All
    // four have the same type, so swapped member pointers would still compile.
    return std::tuple(record::Field("Initial", "initial", &T::Initial, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Number of nodes to start with."),
                      record::Field("Increment", "increment", &T::Increment, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Number of nodes added or removed in one step."),
                      record::Field("Minimum", "minimum", &T::Minimum, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Smallest number of nodes."),
                      record::Field("Maximum", "maximum", &T::Maximum, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Largest number of nodes."));
  }
  JW_RECORD_SEPARATE(SizingRange);
};

// Values without owners; ConfigExtension in the config header has the same shape but wraps each
// value in an OwnedValue.
struct ExtensionEntry : record::Methods<ExtensionEntry> {
  // Keys are unique and iteration is sorted by key, so two entries with equal content are walked
  // in the same order however they were filled. Reading a missing key with operator[] would insert
  // it, so use find for lookups.
  std::map<std::string, record::RawJSON> Values;

  const std::map<std::string, record::RawJSON>& GetValues() const { return Values; }

  static constexpr std::string_view kRecordName = "ExtensionEntry";
  static constexpr auto Fields() {
    using T = ExtensionEntry;
    return std::tuple(record::Field("Values", "values", &T::Values, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Named values of the extension, each any JSON value."));
  }
  JW_RECORD_SEPARATE(ExtensionEntry);
};

}  // namespace jw::apis::service::v1
