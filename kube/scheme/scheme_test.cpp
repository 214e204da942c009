/*
 * Exercises the scheme's mapping between C++ types and group/version/kind triples with a toy
 * object and its list, so no product kind is needed. Each test builds its own scheme, so
 * registrations do not carry over from one to the next. The cases go from registration and lookup,
 * through repeated and clashing registrations, to JSON decoding and the meta kinds, and end with
 * the builder that runs registration functions in order. Several checks compare the full error
 * text, so rewording a message in the scheme breaks them.
 */
#include "kube/scheme/scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/meta/status.h"

namespace jw::kube {
namespace {

using ::testing::ElementsAre;

class Gadget : public ObjectBase<Gadget> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ObjectMeta ObjectMeta;
  std::int64_t Weight = 0;

  static ResourceInfo Resource() { return {{"toys.example", "v1", "gadgets"}, "Gadget", true}; }
  static constexpr std::string_view kRecordName = "Gadget";
  // The empty JSON name with Inline puts apiVersion and kind at the top level of the object, which
  // is the shape the decoding test feeds in.
  static constexpr auto Fields() {
    return std::tuple(record::Field("TypeMeta", "", &Gadget::TypeMeta, record::Inline),
                      record::Field("ObjectMeta", "metadata", &Gadget::ObjectMeta),
                      record::Field("Weight", "weight", &Gadget::Weight, record::OmitEmpty));
  }
};

class GadgetList : public ListBase<GadgetList, Gadget> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ListMeta ListMeta;
  std::vector<Gadget> Items;

  static constexpr std::string_view kRecordName = "GadgetList";
  static constexpr auto Fields() {
    return std::tuple(record::Field("TypeMeta", "", &GadgetList::TypeMeta, record::Inline),
                      record::Field("ListMeta", "metadata", &GadgetList::ListMeta),
                      record::Field("Items", "items", &GadgetList::Items));
  }
};

const GroupVersion kToys{"toys.example", "v1"};

TEST(Scheme, MapsTypesToKindsAndBack) {
  Scheme scheme;
  // Looking up an unregistered type is an error, not an empty list of kinds.
  auto unknown = scheme.ObjectKinds(Gadget());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no kind is registered for the type Gadget");

  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  ASSERT_TRUE((scheme.AddKnownTypes<Gadget, GadgetList>(kToys)));
  EXPECT_TRUE(scheme.Recognizes(kToys.WithKind("Gadget")));
  EXPECT_FALSE(scheme.Recognizes(kToys.WithKind("Gizmo")));
  EXPECT_FALSE(scheme.Recognizes({"other", "v1", "Gadget"}));
  EXPECT_THAT(*scheme.ObjectKinds(GadgetList()), ElementsAre(kToys.WithKind("GadgetList")));

  auto obj = scheme.NewObject(kToys.WithKind("Gadget"));
  ASSERT_TRUE(obj);
  EXPECT_NE(dynamic_cast<Gadget*>(obj->get()), nullptr);
  EXPECT_EQ((*obj)->GetTypeMeta().APIVersion, "toys.example/v1");
  EXPECT_EQ((*obj)->GetTypeMeta().Kind, "Gadget");
  // The list kind is registered, yet NewObject refuses it: being known to the scheme is not enough
  // to be made as a single object.
  EXPECT_FALSE(scheme.NewObject(kToys.WithKind("GadgetList")));
  auto missing = scheme.New(kToys.WithKind("Gizmo"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no kind \"Gizmo\" is registered for version \"toys.example/v1\"");

  // A list kind resolves to the resource of its items: GadgetList gives "gadgets" with the kind
  // Gadget, not GadgetList.
  auto list_resource = scheme.ResourceFor(kToys.WithKind("GadgetList"));
  ASSERT_TRUE(list_resource);
  EXPECT_EQ(list_resource->Resource.Resource, "gadgets");
  EXPECT_EQ(list_resource->Kind, "Gadget");
}

TEST(Scheme, OneTypeMayHaveSeveralKindsButAKindOnlyOneType) {
  Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypes<Gadget>(kToys));
  ASSERT_TRUE(scheme.AddKnownTypes<Gadget>(kToys));  // the same pair again
  ASSERT_TRUE(scheme.AddKnownTypes<Gadget>({"toys.example", "v2"}));
  // ElementsAre checks both order and length: v1 comes before v2, and the repeated v1 registration
  // has added no second entry.
  EXPECT_THAT(
      *scheme.ObjectKinds(Gadget()),
      ElementsAre(kToys.WithKind("Gadget"), GroupVersionKind{"toys.example", "v2", "Gadget"}));

  // The name Gadget in v1 already belongs to the type Gadget, so binding it to GadgetList must
  // fail even though the factory itself is valid.
  auto clash = scheme.AddKnownTypeWithName(kToys.WithKind("Gadget"), typeid(GadgetList),
                                           [] { return std::make_unique<GadgetList>(); });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "double registration of different types for toys.example/v1, Kind=Gadget");
}

TEST(Scheme, DecodesByApiVersionAndKind) {
  Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypes<Gadget>(kToys));
  auto obj = scheme.Decode(
      R"({"apiVersion":"toys.example/v1","kind":"Gadget","metadata":{"name":"g"},"weight":3})");
  ASSERT_TRUE(obj);
  auto* gadget = dynamic_cast<Gadget*>(obj->get());
  ASSERT_NE(gadget, nullptr);
  EXPECT_EQ(gadget->Weight, 3);
  EXPECT_EQ(gadget->GetName(), "g");

  // Refused in turn: a missing kind, a version that was not registered, a string where weight
  // needs an integer, and an array instead of an object.
  EXPECT_FALSE(scheme.Decode(R"({"apiVersion":"toys.example/v1","metadata":{}})"));
  EXPECT_FALSE(scheme.Decode(R"({"apiVersion":"toys.example/v2","kind":"Gadget"})"));
  EXPECT_FALSE(scheme.Decode(R"({"apiVersion":"toys.example/v1","kind":"Gadget","weight":"x"})"));
  EXPECT_FALSE(scheme.Decode("[]"));
}

TEST(Scheme, MetaTypesAndGroupVersionAdditions) {
  Scheme scheme;
  ASSERT_TRUE(AddMetaTypes(scheme));
  ASSERT_TRUE(scheme.AddKnownTypes<Gadget>(kToys));
  ASSERT_TRUE(AddToGroupVersion(scheme, kToys));
  // The repeated call must succeed and, as the kinds checked below show, leave a single WatchEvent
  // in the group.
  ASSERT_TRUE(AddToGroupVersion(scheme, kToys));
  EXPECT_THAT(scheme.KnownKinds({"meta.k8s.io", "v1"}),
              ElementsAre(GroupVersionKind{"meta.k8s.io", "v1", "Status"},
                          GroupVersionKind{"meta.k8s.io", "v1", "ListOptions"},
                          GroupVersionKind{"meta.k8s.io", "v1", "WatchEvent"}));
  EXPECT_THAT(scheme.KnownKinds(kToys),
              ElementsAre(kToys.WithKind("Gadget"), kToys.WithKind("WatchEvent")));
  EXPECT_TRUE(scheme.Recognizes({"", "v1", "Status"}));
  EXPECT_TRUE(scheme.IsUnversioned(meta::Status()));
  EXPECT_FALSE(scheme.IsUnversioned(Gadget()));
}

TEST(SchemeBuilder, RunsFunctionsByOrderKeyAndStopsAtTheFirstError) {
  SchemeBuilder builder(kToys);
  std::vector<std::string> calls;
  builder.Register(8, [&](Scheme&) -> Result<void> {
    calls.push_back("eight");
    return {};
  });
  builder.Register(2, [&](Scheme&) -> Result<void> {
    calls.push_back("two");
    return {};
  });
  builder.Register(8, [&](Scheme&) -> Result<void> {
    calls.push_back("eight again");
    return Fail("broken");
  });
  builder.Register(11, [&](Scheme&) -> Result<void> {
    calls.push_back("eleven");
    return {};
  });
  Scheme scheme;
  auto ok = builder.AddToScheme(scheme);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "broken");
  // The keys were registered as 8, 2, 8, 11. They run in ascending order, equal keys in the order
  // they were registered, and the failure of the second 8 keeps 11 from running.
  EXPECT_THAT(calls, ElementsAre("two", "eight", "eight again"));
}

}  // namespace
}  // namespace jw::kube
