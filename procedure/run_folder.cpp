/*
 * Keeps one descriptor of the run folder and reaches the files in it through that descriptor, so a
 * folder renamed or replaced later doesn't redirect them. Open checks the folder before handing
 * out a RunFolder, and the other methods take bare file names. The free functions at the top
 * derive names that fit the file system's limit and keep descriptors clear of the standard
 * streams.
 */
#include "procedure/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "utils/encoding/sha256.h"
#include "utils/fs/fs.h"

namespace jw::procedure {
namespace {

// Written by RunFileBase and looked for by IsShortenedRunFileBase, so the two must keep using the
// same mark.
constexpr char kDigestMark = '~';
constexpr size_t kDigestHexDigits = 32;

Error RunFileError(int err, std::string_view op, std::string_view name) {
  return ErrnoError(err, fmt::format("{} run file {}", op, name));
}

}  // namespace

UniqueFd AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  // Takes the lowest free number from 3 up and keeps close-on-exec. If that fails, the caller gets
  // the original descriptor back, still open under its old number.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  return moved >= 0 ? UniqueFd(moved) : std::move(fd);
}

std::string RunFileBase(std::string_view source) {
  // The longest suffix is ".identity" with 9 bytes, so a source of up to 246 bytes is kept whole.
  // A longer one gives 213 bytes of prefix, the mark and 32 digits, 246 again, and so at most 255
  // with a suffix.
  if (source.size() + kMaxRunFileSuffixBytes <= kMaxFileNameBytes) return std::string(source);
  const size_t prefix = kMaxFileNameBytes - kMaxRunFileSuffixBytes - 1 - kDigestHexDigits;
  std::string base(source.substr(0, prefix));
  base += kDigestMark;
  // The digest covers the whole source, which keeps sources apart that share their first 213
  // bytes.
  base += Sha256Hex(source).substr(0, kDigestHexDigits);
  return base;
}

bool IsShortenedRunFileBase(std::string_view base) {
  return base.find(kDigestMark) != std::string_view::npos;
}

Result<RunFolder> RunFolder::Open(const std::string& dir, bool create) {
  const std::string path = dir.empty() ? "." : dir;
  auto open = [&] {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  UniqueFd fd = open();
  // Only a missing folder is made; any other failure goes on to the report below with its errno
  // intact.
  if (!fd && errno == ENOENT && create) {
    if (auto made = MkdirAll(path, 0755); !made) {
      const std::error_code* code = As<std::error_code>(made.error());
      return Fail(ErrnoError(code != nullptr ? code->value() : EIO, "create the run folder"));
    }
    fd = open();
  }
  if (!fd) {
    // Saved first, because the lstat below may overwrite errno.
    int err = errno;
    // O_NOFOLLOW fails a link with ELOOP, O_DIRECTORY one to a file with
    // ENOTDIR: say which.
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(Errorf("the run folder is a symbolic link; refusing to use it"));
    }
    return Fail(ErrnoError(err, "open the run folder"));
  }
  struct stat st;
  // Asks the opened descriptor, not the path, so the mode checked belongs to the very folder that
  // is used from here on.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat the run folder"));
  // Mode 0775 passes and 0777 does not. A sticky folder such as 1777 is refused as well, since
  // only the write bit for others counts.
  if ((st.st_mode & S_IWOTH) != 0) {
    return Fail(Errorf("the run folder is writable by others (mode {:04o}); refusing to use it",
                       st.st_mode & 07777));
  }
  return RunFolder(AboveStdio(std::move(fd)));
}

// Tries to create the file first and looks at what is in the way only when the name is taken.
// O_EXCL on both attempts means the returned descriptor is always of a file made by this call,
// never of one that was there before.
Result<UniqueFd> RunFolder::Create(std::string_view name) const {
  const std::string file(name);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(fd_.get(), file.c_str(), kFlags, 0600));
  if (!fd && errno == EEXIST) {
    struct stat st;
    if (::fstatat(fd_.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(RunFileError(errno, "stat", name));
    }
    // A link would make the run write elsewhere; a second name of the file
    // (a hard link) would make it truncate another file through this one.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      return Fail(
          Errorf("run file {} is not a regular file of this agent; refusing to replace it", name));
    }
    // ENOENT is fine here: the name was to be freed, and somebody else has already done so.
    if (::unlinkat(fd_.get(), file.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(RunFileError(errno, "replace", name));
    }
    // Whatever took the name meanwhile makes this fail (O_EXCL).
    fd = UniqueFd(::openat(fd_.get(), file.c_str(), kFlags, 0600));
  }
  if (!fd) return Fail(RunFileError(errno, "create", name));
  return AboveStdio(std::move(fd));
}

Result<UniqueFd> RunFolder::OpenForReading(std::string_view name) const {
  const std::string file(name);
  // O_NONBLOCK: a FIFO in the way must not block the open.
  UniqueFd fd(::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW a link as the last element fails with ELOOP, which gets a message of its
    // own.
    if (errno == ELOOP) {
      return Fail(Errorf("run file {} is a symbolic link; refusing to read it", name));
    }
    return Fail(RunFileError(errno, "open", name));
  }
  struct stat st;
  // The type is checked on the open descriptor, so the file that was checked is also the one that
  // gets read, even if the name is given to another in between.
  if (::fstat(fd.get(), &st) != 0) return Fail(RunFileError(errno, "stat", name));
  if (S_ISDIR(st.st_mode)) return Fail(RunFileError(EISDIR, "read", name));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("run file {} is not a regular file; refusing to read it", name));
  }
  // O_NONBLOCK stays: reads of a regular file never heed it.
  return fd;
}

Result<std::string> RunFolder::ReadSmall(std::string_view name, size_t limit) const {
  auto fd = OpenForReading(name);
  if (!fd) return Fail(fd.error());
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(RunFileError(errno, "read", name));
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so a file of exactly `limit` bytes passes and one byte more fails.
    // An endless or growing file is given up once at most 4096 bytes beyond the limit are held.
    if (data.size() > limit) {
      return Fail(Errorf("{} {}: more than {} bytes", ErrRunFileTooLarge, name, limit));
    }
  }
}

Result<void> RunFolder::Remove(std::string_view name) const {
  // unlinkat needs a terminated string, which a string_view does not promise, hence the copy; the
  // other methods make it for the same reason.
  const std::string file(name);
  if (::unlinkat(fd_.get(), file.c_str(), 0) != 0) return Fail(RunFileError(errno, "remove", name));
  return {};
}

Result<struct timespec> RunFolder::ModifiedAt(std::string_view name) const {
  const std::string file(name);
  struct stat st;
  if (::fstatat(fd_.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(RunFileError(errno, "stat", name));
  }
  return st.st_mtim;
}

Result<bool> RunFolder::Contains(std::string_view name) const {
  const std::string file(name);
  struct stat st;
  // Any kind of entry counts, even a link whose target is missing.
  if (::fstatat(fd_.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT proves absence; other failures are errors, so that callers don't take an
  // unreadable folder for an empty one.
  if (errno == ENOENT) return false;
  return Fail(RunFileError(errno, "stat", name));
}

Result<std::vector<std::string>> RunFolder::List() const {
  // A description of its own: reading the entries moves its offset, which
  // the folder's descriptor then keeps to itself.
  int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open the run folder"));
  // On success the stream owns the descriptor and closedir closes it. On failure nothing has taken
  // it over, so it is closed by hand below, with errno saved before that.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError(err, "list the run folder"));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because adding a name may have changed it.
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(ErrnoError(errno, "list the run folder"));
  return names;
}

}  // namespace jw::procedure
