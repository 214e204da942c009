/*
 * Opens a file read-only and appends chunks of up to 16384 bytes until read reports end of file; a
 * failed call becomes an error carrying errno.
 */
#include "kube/rest/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fd/unique_fd.h"

namespace jw::kube::rest {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(errno, "open " + path));
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read, so it is tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace jw::kube::rest
