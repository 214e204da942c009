// The task group: stop order, errors, and tasks that end by themselves.
#include "utils/task/group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace jw::task {
namespace {

// Blocks until its stop token fires, then notes its name.
Task UntilStopped(std::string name, std::mutex& mu, std::vector<std::string>& order) {
  // The task owns its name but only refers to `mu` and `order`, so both must outlive the group
  // that runs it.
  return [name = std::move(name), &mu, &order](std::stop_token stop) -> Result<void> {
    WaitUntilStopped(stop);
    std::lock_guard record(mu);
    order.push_back(name);
    return {};
  };
}

TEST(Group, StopsTheLastStartedFirstAndJoinsEveryTask) {
  std::mutex mu;
  std::vector<std::string> order;
  Group group;
  ASSERT_TRUE(group.Go("informers", UntilStopped("informers", mu, order)));
  ASSERT_TRUE(group.Go("controllers", UntilStopped("controllers", mu, order)));
  ASSERT_TRUE(group.Go("servers", UntilStopped("servers", mu, order)));
  // Stop joins one thread before it asks the next to stop, so "servers" is recorded before
  // "controllers" even gets its request, and the order is certain.
  EXPECT_TRUE(group.Stop());
  // Joined: every task has returned when Stop returns.
  EXPECT_EQ(order, (std::vector<std::string>{"servers", "controllers", "informers"}));
  // A refused task does not run, so `order` still holds three names below.
  EXPECT_FALSE(group.Go("late", UntilStopped("late", mu, order)));
  EXPECT_TRUE(group.Stop());
  EXPECT_EQ(order.size(), 3u);
}

TEST(Group, ReportsAFailureByNameAlsoOfATaskThatEndedEarly) {
  Group group;
  std::promise<void> failing;
  ASSERT_TRUE(group.Go("metrics", [&](std::stop_token) -> Result<void> {
    failing.set_value();
    return Fail("address already in use");
  }));
  // This shows that the task has started, not that its error is recorded. Stop joins the thread
  // before it reads the error, which closes that gap.
  failing.get_future().wait();
  // A task that ends well beside the failed one must not hide or replace the recorded error.
  ASSERT_TRUE(group.Go("cache", [](std::stop_token stop) -> Result<void> {
    WaitUntilStopped(stop);
    return {};
  }));
  auto stopped = group.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "metrics: address already in use");
  // Asking again reports the same and joins nothing twice.
  EXPECT_EQ(group.Stop().error().Message(), "metrics: address already in use");
}

TEST(Group, NamesEachThreadAfterItsTask) {
  Group group;
  std::promise<std::string> seen;
  ASSERT_TRUE(group.Go("metrics server of the agent", [&](std::stop_token) -> Result<void> {
    // Room for 15 bytes and the terminating null.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // Go's wrapper names the thread before it calls the task, so the name is already set here.
    seen.set_value(name);
    return {};
  }));
  // The kernel keeps the first 15 bytes.
  EXPECT_EQ(seen.get_future().get(), "metrics server ");
  // `seen` is declared after the group and destroyed before it, so the thread has to be joined
  // here, while the promise still exists.
  EXPECT_TRUE(group.Stop());
}

TEST(Group, TheDestructorStopsAndJoinsWhatStillRuns) {
  std::atomic<bool> returned{false};
  {
    Group group;
    ASSERT_TRUE(group.Go("forever", [&](std::stop_token stop) -> Result<void> {
      WaitUntilStopped(stop);
      returned = true;
      return {};
    }));
    EXPECT_FALSE(returned);
  }
  // The flag lives outside the inner scope, so it can be read after the destructor has joined the
  // task that sets it.
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace jw::task
