// One way to own threads. A task is work that runs until its stop token
// fires and then returns; a Group runs tasks, each on a thread of its own,
// and is their one owner: Stop (or the destructor) asks every task to stop
// and joins it, the last started first, so that what started later, and may
// use what started earlier, ends first.
//
//   task::Group servers;
//   servers.Go("metrics", [&](std::stop_token stop) { return metrics.Run(stop); });
//   ...
//   if (auto stopped = servers.Stop(); !stopped) ...   // "metrics: <error>"
//
// Components that keep threads of their own offer `Result<void> Run(stop)`
// that blocks until `stop` fires and has joined them all before it returns;
// whoever calls Run (a Group, or a thread it owns) owns the component's
// threads.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "utils/error/error.h"

namespace jw::task {

using Task = std::function<Result<void>(std::stop_token)>;

// Blocks the calling thread until `stop` fires: the body of a Run whose
// work happens on threads it started.
void WaitUntilStopped(std::stop_token stop);

class Group {
 public:
  Group() = default;
  // Stop, with its error dropped: a caller that cares calls Stop first.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts `task` on a new thread. After Stop, the task is not started and
  // Go returns false.
  bool Go(std::string name, Task task);

  // Asks every task to stop and joins them, the last started first (never
  // from a task of the group). The first
  // error a task returned (also one that ended before Stop), as
  // "<name>: <error>". Later calls only report that error again.
  Result<void> Stop();

 private:
  struct Member {
    std::string name;
    std::jthread thread;
  };
  void Ended(const std::string& name, Result<void> result);

  std::mutex mu_;
  std::list<Member> members_;  // stable addresses: threads refer to their name
  bool stopped_ = false;
  std::optional<Error> first_error_;
};

}  // namespace jw::task
