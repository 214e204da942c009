#include "controllers/run_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jw::controllers {
namespace {

using namespace std::chrono_literals;
using Key = kube::NamespacedName;

std::chrono::system_clock::time_point At(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Two slots: the first two operations start, later ones wait in creation
// order (not the order in which they asked), and each ended run wakes the
// first waiting operation, which then starts ahead of a younger one.
TEST(RunSlots, BoundsRunsAndAdmitsWaitingOperationsInCreationOrder) {
  std::vector<std::string> woken;
  RunSlots slots(2, [&](const Key& key) { woken.push_back(key.Name); });
  EXPECT_EQ(slots.Admit({"ns", "a"}, At(1)), RunSlots::kStart);
  EXPECT_EQ(slots.Admit({"ns", "b"}, At(2)), RunSlots::kStart);
  EXPECT_EQ(slots.Admit({"ns", "d"}, At(4)), RunSlots::kWaitFirstTime);
  EXPECT_EQ(slots.Admit({"ns", "c"}, At(3)), RunSlots::kWaitFirstTime);
  EXPECT_EQ(slots.Admit({"ns", "d"}, At(4)), RunSlots::kWait);
  EXPECT_EQ(slots.Admit({"ns", "a"}, At(1)), RunSlots::kStart);  // its slot is its own
  EXPECT_EQ(slots.running(), 2u);

  slots.Ended({"ns", "a"});
  EXPECT_EQ(woken, std::vector<std::string>{"c"});
  EXPECT_EQ(slots.Admit({"ns", "d"}, At(4)), RunSlots::kWait);  // c comes first
  EXPECT_EQ(slots.Admit({"ns", "c"}, At(3)), RunSlots::kStart);
  slots.Ended({"ns", "a"});  // again: nothing more is freed
  EXPECT_EQ(woken.size(), 1u);

  // A failed start frees its slot; a waiting operation that is deleted no
  // longer holds back the next one.
  EXPECT_EQ(slots.Admit({"ns", "e"}, At(5)), RunSlots::kWaitFirstTime);
  slots.Abandon({"ns", "c"});
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "d"}));
  slots.Forget({"ns", "d"});
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(slots.Admit({"ns", "e"}, At(5)), RunSlots::kStart);

  // A live run found after a restart takes its slot without asking.
  slots.Running({"ns", "found"});
  EXPECT_EQ(slots.running(), 3u);
  EXPECT_EQ(slots.Admit({"ns", "f"}, At(0)), RunSlots::kWaitFirstTime);
}

TEST(RunSlots, NoBoundStartsEverything) {
  RunSlots slots(0, [](const Key&) { FAIL() << "nothing waits"; });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(slots.Admit({"ns", std::to_string(i)}, At(i)), RunSlots::kStart);
  }
  slots.Ended({"ns", "1"});
}

}  // namespace
}  // namespace jw::controllers
