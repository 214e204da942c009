// Operating-system steps of starting a run: paths, directories and the
// process itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace jw::procedure {

// The shortest lexically equivalent path: repeated slashes collapsed, "."
// elements dropped, ".." resolved against the element before it, no trailing
// slash. An empty path gives ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned; an empty `dir` gives the
// cleaned `name`.
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory part of a cleaned path ("." for a bare name).
std::string DirName(std::string_view path);

// The path of the program `name` (without "/") in the directories of PATH.
Result<std::string> LookPath(std::string_view name);

struct SpawnRequest {
  // The program (looked up in PATH when it holds no "/") and its arguments;
  // the first element as written is the program's argument zero.
  std::vector<std::string> args;
  // Working directory; empty keeps the agent's.
  std::string work_dir;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the process as the leader of a new process group, with the three
// descriptors as its standard streams and no other descriptor of the agent.
// Signal dispositions and the signal mask start at their defaults. When this
// fails no process exists.
Result<pid_t> Spawn(const SpawnRequest& request);

}  // namespace jw::procedure
