// The folder of the run files, the files of a run in it (one table, below),
// and the names they get.
//
// Run files are opened relative to a descriptor of the folder and never
// through a symbolic link, so that nothing placed in the folder (by a
// procedure, which runs as the agent's user, or by anyone else who may write
// there) can make the agent truncate, create, read or chmod a file elsewhere.
// The folder itself is refused when its last element is a link or when users
// other than its owner's group may write to it.
//
// Errors name the run file, not the folder's path: they reach the status of
// operations, which the agent's host paths are none of.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"
#include "utils/fd/unique_fd.h"

namespace jw::procedure {

// The files of one run, each named after the run's source (RunFileBase)
// and its suffix.
enum class RunFile { kStdout, kStderr, kPid, kCmd, kIdentity };

struct RunFileKind {
  RunFile file;
  std::string_view suffix;
  // What the file holds, and who reads it.
  std::string_view holds;
  // Written by every agent that ever recorded a run. Runs of older agents
  // lack the others, so a missing one is no fault of their record.
  bool in_every_record;
};

// Every run file, in the order Start creates them and Remove deletes them.
inline constexpr std::array<RunFileKind, 5> kRunFiles = {{
    {RunFile::kStdout, ".stdout",
     "the command's standard output, parsed as the run's result once it ended", true},
    {RunFile::kStderr, ".stderr", "the command's standard error, for people; never read", true},
    {RunFile::kPid, ".pid",
     "the process ID (also its process group) in decimal, written once the process started", true},
    {RunFile::kCmd, ".cmd",
     "kCommandFileHeader, then a shell line that reruns the command with the same input", true},
    {RunFile::kIdentity, ".identity",
     "the operation's UID, the process's start time and boot ID, and the source (RunIdentity)",
     false},
}};

// RunFileKindOf looks a kind up by its place.
static_assert([] {
  for (size_t i = 0; i < kRunFiles.size(); ++i) {
    if (static_cast<size_t>(kRunFiles[i].file) != i) return false;
  }
  return true;
}());

constexpr const RunFileKind& RunFileKindOf(RunFile file) {
  return kRunFiles[static_cast<size_t>(file)];
}
constexpr std::string_view RunFileSuffix(RunFile file) {
  return RunFileKindOf(file).suffix;
}

// The first line of every command file: it marks a folder's files as a
// run's where the identity is missing (runs of older agents).
inline constexpr std::string_view kCommandFileHeader = "# Command representation for debugging";
// A pid file or identity that Start wrote is a few dozen bytes; a larger one
// is no record of a run.
inline constexpr size_t kMaxRecordBytes = 4096;

// The longest file name the agent's file systems take (NAME_MAX).
inline constexpr size_t kMaxFileNameBytes = 255;
// The longest suffix of a run file.
inline constexpr size_t kMaxRunFileSuffixBytes = [] {
  size_t longest = 0;
  for (const RunFileKind& kind : kRunFiles) longest = std::max(longest, kind.suffix.size());
  return longest;
}();

// A run file read with ReadSmall holds more than was asked for.
inline const Error ErrRunFileTooLarge = Error::Sentinel("run file too large");

// The base name of the run files of `source` (namespace "_" name): the
// source itself when every run file name fits kMaxFileNameBytes, otherwise
// a readable prefix of it, "~" and 32 hexadecimal digits of its SHA-256.
// Kubernetes names never hold "~", so the two forms never meet.
std::string RunFileBase(std::string_view source);

// Whether a base name is of the shortened form (its source is then recorded
// in the run's identity only).
bool IsShortenedRunFileBase(std::string_view base);

// Moves a descriptor that landed on 0, 1 or 2 (the agent's own standard
// streams were closed) above them, so that setting up a child's standard
// streams cannot overwrite it. Run files and the run's input pipe go through
// it.
UniqueFd AboveStdio(UniqueFd fd);

class RunFolder {
 public:
  // Opens `dir` (empty: the working directory). With `create`, a missing
  // folder is made with its parents (mode 0755). ENOENT is kept in the error
  // chain for a missing folder.
  static Result<RunFolder> Open(const std::string& dir, bool create);

  // Creates `name` as a new file of mode 0600 for reading and writing. A
  // file of that name that stands in the way is replaced only when it is a
  // regular file of this user with no other link; anything else (a symbolic
  // link, a folder, someone else's file) is refused and left untouched.
  Result<UniqueFd> Create(std::string_view name) const;

  // Opens the regular file `name` for reading without following a link; the
  // ENOENT error when it does not exist.
  Result<UniqueFd> OpenForReading(std::string_view name) const;

  // The whole content of a regular file of at most `limit` bytes.
  Result<std::string> ReadSmall(std::string_view name, size_t limit) const;

  // Removes `name` (never following a link).
  Result<void> Remove(std::string_view name) const;

  // The last change of `name`'s content.
  Result<struct timespec> ModifiedAt(std::string_view name) const;

  // Whether an entry `name` exists (a link is not followed).
  Result<bool> Contains(std::string_view name) const;

  // The names of the folder's entries, "." and ".." left out.
  Result<std::vector<std::string>> List() const;

  int fd() const { return fd_.get(); }

 private:
  explicit RunFolder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace jw::procedure
