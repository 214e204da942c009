// The record of a run as an agent reads it back from the log folder: the pid
// file and the identity beside it, which whoever may write to the folder
// controls. The input is split at its first NUL byte into the two files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "procedure/procedure.h"
#include "procedure/run_folder.h"

namespace {

using jw::procedure::RunIdentity;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Write(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  ::close(fd);
}

const jw::procedure::Procedure& Run() {
  static const jw::procedure::Procedure run = [] {
    char dir[] = "/tmp/jw-fuzz-run-record-XXXXXX";
    Check(::mkdtemp(dir) != nullptr);
    auto config = std::make_shared<const jw::procedure::Config>(
        jw::procedure::Config{.Command = {"/bin/true"}, .LogDir = dir, .WorkDir = ""});
    return jw::procedure::NewProcedure({.logger = jw::log::Default(),
                                        .config = config,
                                        .source = "ns/op",
                                        .procedure = "default::x",
                                        .uid = "uid-1"});
  }();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view pid = input.substr(0, split);
  std::string_view identity =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  // The identity's text reads back as itself.
  RunIdentity parsed = RunIdentity::Parse(identity);
  RunIdentity again = RunIdentity::Parse(parsed.Text());
  Check(again.UID == parsed.UID && again.StartTime == parsed.StartTime &&
        again.BootID == parsed.BootID && again.Source == parsed.Source);

  // File names stay within the file system's limit, whatever the source.
  Check(jw::procedure::RunFileBase(input).size() + jw::procedure::kMaxRunFileSuffixBytes <=
        jw::procedure::kMaxFileNameBytes);

  const jw::procedure::Procedure& run = Run();
  Write(run.PidFilepath(), pid);
  Write(run.IdentityFilepath(), identity);
  auto found = run.FindExisting();
  if (found) {
    // Only a positive PID with a complete identity is a run.
    Check(found->PID > 0);
    Check(found->Identity.has_value() && found->Identity->Complete());
  } else {
    Check(Is(found.error(), jw::procedure::ErrProcedureNotFound));
  }
  return 0;
}
