// SIGTERM while the agent is busy. Built twice: against the agent of this
// build, and against a copy built with AddressSanitizer (JW_E2E_AGENT_BINARY),
// which reports any use of an object that the process end tore down under a
// thread that still ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "test/e2e/agent.h"

// The two builds of this test get suite names of their own.
#ifdef JW_E2E_AGENT_BINARY
#define JW_SHUTDOWN_SUITE SanitizedShutdownTest
#else
#define JW_E2E_AGENT_BINARY JW_BINARY_DIR "/cmd/jobwarden/jobwarden"
#define JW_SHUTDOWN_SUITE ShutdownTest
#endif

namespace jw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Ending the process from the signal task while workers, watchers and
// informers still run must not tear process-wide objects down under them
// (the sanitized copy of this test reports any such use).
// The signal comes at a few moments: right at the first run, and later while
// runs start, end and their status is written.
TEST(JW_SHUTDOWN_SUITE, SigtermWhileOperationsAreReconciled) {
  for (auto delay : {0ms, 30ms, 300ms}) {
    SCOPED_TRACE(fmt::format("signal {} ms after the first run", delay.count()));
    AgentEnv env(JW_E2E_AGENT_BINARY);
    ASSERT_EQ(env.error(), "");
    auto agent = env.Start();
    ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
    for (int i = 0; i < 20; ++i) {
      auto created = env.CreateOperation(fmt::format("op-{}", i), i % 2 ? "deploy" : "sleep");
      ASSERT_EQ(created.code, 201) << created.body;
    }
    ASSERT_TRUE(agent->WaitForErr("\"msg\":\"procedure command started\"", 20s)) << agent->Err();
    std::this_thread::sleep_for(delay);
    agent->Signal(SIGTERM);
    Outcome outcome = agent->Wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("\"msg\":\"stopping daemon\""));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("runtime error")));
  }
}

}  // namespace
}  // namespace jw::e2e
