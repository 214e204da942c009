/*
 * Reads whole files and creates chains of folders with plain POSIX calls, turning errno into
 * errors that name the path.
 */
#include "utils/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fd/unique_fd.h"

namespace jw {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(errno, "open " + path));
  std::string data;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "read " + path));
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(ENOTDIR, "mkdir " + path));
  }
  size_t end = path.find_last_not_of('/');
  // Trailing slashes are skipped: "a/b//" has its last name ending at index 2, so the parent is
  // "a".
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat call below can overwrite errno.
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(err, "mkdir " + path));
  }
  return {};
}

}  // namespace jw
