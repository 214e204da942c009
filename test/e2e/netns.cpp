/*
 * Builds a network namespace by running the ip tool step by step, and deletes it in the
 * destructor. The constructor first removes namespaces whose process is gone, then stops at the
 * first failing step and keeps its message, so a caller checks error() before Start(). Names end
 * in the process id, which the clean-up reads back.
 */
#include "test/e2e/netns.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace jw::e2e {

namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kPrefix[] = "jw-e2e-";

// The namespaces of an earlier test process that was killed (its links hold
// the same addresses and would take this run's packets).
void RemoveLeftovers() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    if (!name.starts_with(kPrefix)) continue;
    // "jw-e2e-a-4711" gives 4711. A tail that is no number gives 0, which kill() would take for
    // the caller's own process group, so it is skipped below.
    pid_t owner = std::atoi(name.substr(name.rfind('-') + 1).c_str());
    // Signal 0 only asks whether the process exists. EPERM means it does, under another user, so
    // ESRCH alone counts as gone.
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    jw::testing::Process ip(kIp, {"netns", "delete", name}, {});
    ip.Wait(std::chrono::seconds(10));
  }
}

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& tag, const std::string& prefix)
    : name_(std::string(kPrefix) + tag + "-" + std::to_string(::getpid())),
      link_("jw" + tag + std::to_string(::getpid())) {
  RemoveLeftovers();
  // The order matters: the peer is created inside an existing namespace, and the default route
  // needs eth0 up and addressed.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", name_},
      {"link", "add", link_, "type", "veth", "peer", "name", "eth0", "netns", name_},
      {"addr", "add", prefix + ".1/30", "dev", link_},
      {"link", "set", link_, "up"},
      {"-n", name_, "addr", "add", prefix + ".2/30", "dev", "eth0"},
      {"-n", name_, "link", "set", "eth0", "up"},
      {"-n", name_, "link", "set", "lo", "up"},
      {"-n", name_, "route", "add", "default", "via", prefix + ".1"},
  };
  for (const auto& step : steps) {
    jw::testing::Process ip(kIp, step, {});
    Outcome done = ip.Wait(std::chrono::seconds(10));
    if (done.status != 0) {
      error_ = "ip " + step[0] + " " + step[1] + ": " + done.err;
      return;
    }
  }
}

NetworkNamespace::~NetworkNamespace() {
  jw::testing::Process ip(kIp, {"netns", "delete", name_}, {});
  ip.Wait(std::chrono::seconds(10));
}

std::unique_ptr<Process> NetworkNamespace::Start(const std::string& program,
                                                 std::vector<std::string> args,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::string& cwd) const {
  args.insert(args.begin(), {"netns", "exec", name_, program});
  return std::make_unique<Process>(kIp, args, env, cwd);
}

}  // namespace jw::e2e
