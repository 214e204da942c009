/*
 * Tests the three admission methods of Definition in the states of the global switch and validator
 * slot: switch off, switch on without a validator, and switch on with one. They call the methods
 * directly, so decoding requests and registering the webhook are not exercised. Recorder stands in
 * as validator and shows in last whether and with what it was asked.
 */
#include "apis/service/v1/definition_webhook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace jw::apis::service::v1 {
namespace {

// Refuses what its name says and records what it was asked.
class Recorder : public DefinitionValidator {
 public:
  Result<void> ValidateCreate(const Definition& d) override { return Check("create", d.GetName()); }
  Result<void> ValidateUpdate(const Definition& d, const Definition& old) override {
    return Check("update", d.GetName() + "<" + old.GetName());
  }
  Result<void> ValidateDelete(const Definition& d) override { return Check("delete", d.GetName()); }
  std::string last;

 private:
  // Stores the question before deciding, so refused calls are recorded too. Only the start of
  // names counts: an update from "old" to "bad" gives "bad<old" and is refused, while "good<old"
  // passes.
  Result<void> Check(const std::string& what, const std::string& names) {
    last = what + " " + names;
    if (names.starts_with("bad")) return Fail(what + " refused");
    return {};
  }
};

class DefinitionChecks : public ::testing::Test {
 protected:
  // The switch and the validator belong to the process, not the fixture, so without this reset one
  // test's settings would leak into the next.
  void TearDown() override {
    SetDefinitionValidation(false);
    RegisterDefinitionValidator(nullptr);
  }
};

TEST_F(DefinitionChecks, AcceptEverythingWhileTheSwitchIsOff) {
  EXPECT_FALSE(DefinitionValidationEnabled());
  Definition without_spec;
  EXPECT_TRUE(without_spec.ValidateCreate());
  EXPECT_TRUE(without_spec.ValidateUpdate(Definition()));
  EXPECT_TRUE(without_spec.ValidateDelete());
  // A registered validator is not asked while the switch is off.
  auto recorder = std::make_shared<Recorder>();
  RegisterDefinitionValidator(recorder);
  Definition bad;
  bad.SetName("bad");
  EXPECT_TRUE(bad.ValidateCreate());
  EXPECT_EQ(recorder->last, "");
}

TEST_F(DefinitionChecks, WithoutValidatorTheSwitchRefusesEverything) {
  SetDefinitionValidation(true);
  Definition d;
  // Passing d as its own old object is enough, since CurrentValidator fails before either object
  // is looked at.
  for (const Result<void>& result : {d.ValidateCreate(), d.ValidateUpdate(d), d.ValidateDelete()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "validation is enabled but no validator registered");
    EXPECT_TRUE(Is(result.error(), ErrNoValidatorRegistered));
  }
}

TEST_F(DefinitionChecks, WithTheSwitchOnTheValidatorDecides) {
  SetDefinitionValidation(true);
  auto recorder = std::make_shared<Recorder>();
  RegisterDefinitionValidator(recorder);
  Definition good, bad, old;
  good.SetName("good");
  bad.SetName("bad");
  old.SetName("old");

  EXPECT_TRUE(good.ValidateCreate());
  EXPECT_EQ(recorder->last, "create good");
  EXPECT_TRUE(good.ValidateUpdate(old));
  EXPECT_EQ(recorder->last, "update good<old");
  EXPECT_TRUE(good.ValidateDelete());
  EXPECT_EQ(recorder->last, "delete good");

  // The message comes from Recorder unchanged, which shows that the validator's own error reaches
  // the caller.
  auto refused = bad.ValidateUpdate(old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "update refused");
  EXPECT_FALSE(bad.ValidateCreate());
  EXPECT_FALSE(bad.ValidateDelete());
}

}  // namespace
}  // namespace jw::apis::service::v1
