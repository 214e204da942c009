/*
 * Each task runs on a jthread held in a list, and the wrapper around it passes the task's result
 * to Ended, which keeps the first failure for Stop to report. One mutex guards the list, the
 * stopped flag and that error.
 */
#include "utils/task/group.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include "utils/task/thread_name.h"

namespace jw::task {

Group::~Group() {
  (void)Stop();
}

bool Group::Go(std::string name, Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  Member& member = members_.emplace_back(Member{std::move(name), {}});
  // The lock is held until the thread is assigned, so Stop cannot take a member whose thread is
  // still empty.
  member.thread = std::jthread([this, &member, task = std::move(task)](std::stop_token stop) {
    NameThisThread(member.name);
    Ended(member.name, task(stop));
  });
  return true;
}

void Group::Ended(const std::string& name, Result<void> result) {
  std::lock_guard lock(mu_);
  if (!result && !first_error_) first_error_ = Errorf("{}: {}", name, result.error());
}

Result<void> Group::Stop() {
  std::list<Member> members;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Splicing relinks the nodes without moving them, so the running threads' references to their
    // member stay valid.
    members.splice(members.end(), members_);
  }
  // Not under the lock: the tasks take it when they end.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    it->thread.request_stop();
    it->thread.join();
  }
  std::lock_guard lock(mu_);
  if (first_error_) return Fail(*first_error_);
  return {};
}

void WaitUntilStopped(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mu);
  never_notified.wait(lock, stop, [] { return false; });
}

}  // namespace jw::task
