// A small program on the daemon framework, run as a real process by
// cli_integration_test.
//
//   jw_cli_demo                 prints "ready" and waits for a signal
//   jw_cli_demo get KEY...      prints "KEY=<value>" per key from the store
//
// Environment knobs of the test: DEMO_TYPE (program type, default "service"),
// DEMO_ETC_DIR (base of the system configuration search instead of /etc),
// DEMO_SLOW_SHUTDOWN (seconds the post-run hook takes), DEMO_REPLACER
// ("old,new,..." replacer texts).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/internal.h"

namespace {

std::vector<std::string> SplitComma(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::string Show(const jw::cli::Store& store, const std::string& key) {
  auto value = store.Get(key);
  if (!value) return "<absent>";
  return value->dump();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jw;
  const char* type = std::getenv("DEMO_TYPE");
  if (const char* etc = std::getenv("DEMO_ETC_DIR")) cli::internal::SetSystemConfigDir(etc);
  auto [store, root] = cli::New({.type = type != nullptr ? type : "service",
                                 .primary = true,
                                 .replacer_pairs = SplitComma(std::getenv("DEMO_REPLACER"))});
  root.SetUse("demo");
  root.SetShort("A demo daemon");
  root.SetLong("demo runs until a signal stops it.");
  root.PersistentFlags().String("greeting", "g", "hello", "Greeting to print");
  root.PersistentFlags().StringList("items", "m", {}, "Items to list");
  root.PersistentFlags().Int("count", "n", 1, "How many");
  root.SetRun([](cli::Command& cmd, cli::Args) -> Result<void> {
    cmd.Out() << "ready" << std::endl;
    // A daemon's run function returns once the first SIGINT or SIGTERM
    // asked for the stop; the post-run hooks follow.
    std::stop_token stop = cli::ShutdownToken();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  });
  if (const char* slow = std::getenv("DEMO_SLOW_SHUTDOWN")) {
    int seconds = std::atoi(slow);
    cli::Hook previous = root.PostRun();
    root.SetPostRun([seconds, previous](cli::Command& cmd, cli::Args args) -> Result<void> {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      return previous ? previous(cmd, args) : Result<void>();
    });
  }
  auto& get = root.AddCommand("get KEY...", "Print settings");
  // Named capture: clang 14 (the naming check) cannot capture a structured binding.
  get.SetRun([&store = store](cli::Command& cmd, cli::Args args) -> Result<void> {
    for (const auto& key : args) cmd.Out() << key << "=" << Show(store, key) << "\n";
    cmd.Out().flush();
    return {};
  });
  cli::Run(argc, argv);
  return 0;
}
