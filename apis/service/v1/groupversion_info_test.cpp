/*
 * Pins the group's public names and its registration behaviour. The first tests compare the
 * group-version and every label key with literal text, so a change in how a key is composed shows
 * up as a failed comparison. The later ones fill schemes made inside the test, look at which kinds
 * they hold and in what order, and then force a name clash to see where registration stops.
 */
#include "apis/service/v1/groupversion_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/service/v1/operation.h"

namespace jw::apis::service::v1 {
namespace {

using ::testing::ElementsAre;

TEST(GroupVersion, IsTheServiceGroupAtV1) {
  // Checks the cut made at compile time: "service.ovix.io" without "service." leaves "ovix.io".
  EXPECT_EQ(ProductDomain, "ovix.io");
  EXPECT_EQ(GroupVersion().Group, "service.ovix.io");
  EXPECT_EQ(GroupVersion().Version, "v1");
  EXPECT_EQ(GroupVersion().String(), "service.ovix.io/v1");
}

TEST(LabelKeys, AreComposedFromGroupAndProductDomain) {
  // An example group, not the real one, shows that the keys come from the arguments. The product
  // domain is passed separately because BuildKeys does not derive it from the group.
  KeySet k = BuildKeys("service.example.org", "example.org");
  const std::pair<std::string, std::string> cases[] = {
      {k.SpecNameLabelKey, "service.example.org/spec.name"},
      {k.SpecVersionLabelKey, "service.example.org/spec.version"},
      {k.DefinitionLabelKey, "service.example.org/definition"},
      {k.ProvisionLabelKey, "service.example.org/provision"},
      {k.InstanceLabelKey, "service.example.org/instance"},
      {k.ClusterLabelKey, "service.example.org/cluster"},
      {k.NodeLabelKey, "service.example.org/node"},
      {k.EndpointLabelKey, "service.example.org/endpoint"},
      {k.ElementLabelKey, "service.example.org/element"},
      {k.DependantLabelKey, "service.example.org/dependant"},
      {k.DNSNameLabelKey, "dns.service.example.org/name"},
      {k.DNSFQDNLabelKey, "dns.service.example.org/fqdn"},
      {k.DefinitionNameLabelKey, "service.example.org/definitionname"},
      {k.DefinitionVendorLabelKey, "service.example.org/definitionvendor"},
      {k.DefinitionVersionLabelKey, "service.example.org/definitionversion"},
      {k.ProvisionNameLabelKey, "service.example.org/provisionname"},
      {k.OperatorLabelKey, "service.example.org/operator"},
      {k.OperatorReferenceLabelKey, "service.example.org/operatorreference"},
      {k.OperationLabelKey, "service.example.org/operation"},
      {k.AgentLabelKey, "service.example.org/jobwarden"},
      {k.OperationEventLabelKey, "service.example.org/operationevent"},
      {k.EndpointFQDNKeyPrefix, "dns.service.example.org/endpoint.fqdn."},
      {k.EndpointIPKeyPrefix, "dns.service.example.org/endpoint.ip."},
      {k.ServiceFlagKeyPrefix, "serviceflag.example.org/"},
      {k.EndpointServiceFlagKeyPrefix, "serviceflag.example.org/endpoint."},
  };
  // The failure output shows both strings, which is enough to find the row.
  for (const auto& [key, want] : cases) EXPECT_EQ(key, want);

  // A sample of the real keys shows that Keys() passes the group and the product domain in the
  // right places.
  EXPECT_EQ(Keys().OperatorLabelKey, "service.ovix.io/operator");
  EXPECT_EQ(Keys().AgentLabelKey, "service.ovix.io/jobwarden");
  EXPECT_EQ(Keys().InstanceLabelKey, "service.ovix.io/instance");
  EXPECT_EQ(Keys().DNSNameLabelKey, "dns.service.ovix.io/name");
  EXPECT_EQ(Keys().ServiceFlagKeyPrefix, "serviceflag.ovix.io/");
}

TEST(AddToScheme, RegistersTheGroupsKindsInTableOrder) {
  kube::Scheme fresh;
  // A new scheme knows nothing of the group, so what is found below comes from AddToScheme alone.
  EXPECT_FALSE(fresh.Recognizes(GroupVersion().WithKind("Operation")));
  EXPECT_TRUE(fresh.KnownKinds(GroupVersion()).empty());

  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  std::vector<std::string> kinds;
  for (const auto& gvk : scheme.KnownKinds(GroupVersion())) {
    // WatchEvent is added with the first kind and would stand between ClusterList and Config;
    // leaving it out lets the expected list show just kinds and their lists.
    if (gvk.Kind != "WatchEvent") kinds.push_back(gvk.Kind);
  }
  // Every unit of the group registers its kind and list kind.
  EXPECT_THAT(kinds, ElementsAre("Cluster", "ClusterList", "Config", "ConfigList", "Definition",
                                 "DefinitionList", "Endpoint", "EndpointList", "Environment",
                                 "EnvironmentList", "Instance", "InstanceList", "Node", "NodeList",
                                 "Operation", "OperationList", "Provision", "ProvisionList",
                                 "Settings", "SettingsList", "State", "StateList"));
  // Makes up for the filter above, which would also hide a missing WatchEvent.
  EXPECT_TRUE(scheme.Recognizes(GroupVersion().WithKind("WatchEvent")));

  auto op_kinds = scheme.ObjectKinds(Operation());
  ASSERT_TRUE(op_kinds);
  EXPECT_THAT(*op_kinds, ElementsAre(GroupVersion().WithKind("Operation")));
  // Asked with the list kind, the scheme still answers with the resource of the item kind,
  // "operations".
  auto resource = scheme.ResourceFor(GroupVersion().WithKind("OperationList"));
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->Resource.Resource, "operations");
  auto settings = scheme.ResourceFor(GroupVersion().WithKind("Settings"));
  ASSERT_TRUE(settings);
  // The resource name of Settings equals its kind in lower case, with no further plural ending.
  EXPECT_EQ(settings->Resource.Resource, "settings");

  // Applying it twice changes nothing.
  ASSERT_TRUE(AddToScheme(scheme));
  // The group's 22 kinds, its WatchEvent, and Status and ListOptions.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 25u);
}

// Registration stops at the first kind that fails: the kinds before it are
// in the scheme, none after it, and the builder holds one registration per
// kind.
TEST(AddToScheme, StopsAtTheFirstKindThatFails) {
  // Eleven registrations give 22 kind names, since each adds a kind and its list.
  EXPECT_EQ(SchemeBuilder().Size(), 11u);
  kube::Scheme scheme;
  // "Endpoint", the fourth kind, already taken by another type.
  ASSERT_TRUE(scheme.AddKnownTypeWithName(GroupVersion().WithKind("Endpoint"), typeid(Operation),
                                          [] { return std::make_unique<Operation>(); }));
  // The fourth registration meets the name taken above for another type and returns the error.
  EXPECT_FALSE(AddToScheme(scheme));
  std::vector<std::string> kinds;
  for (const auto& gvk : scheme.KnownKinds(GroupVersion())) kinds.push_back(gvk.Kind);
  // Endpoint comes first because it was added by hand before the run. The first registration then
  // adds Cluster, ClusterList and WatchEvent; the second and third add only their own pairs, as
  // WatchEvent is already there. The fourth fails on its first name, so not even EndpointList
  // appears.
  EXPECT_THAT(kinds, ElementsAre("Endpoint", "Cluster", "ClusterList", "WatchEvent", "Config",
                                 "ConfigList", "Definition", "DefinitionList"));
}

}  // namespace
}  // namespace jw::apis::service::v1
