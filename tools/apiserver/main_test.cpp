// The jobwarden-apiserver binary as other tests and the demo use it: the URL on the first
// line of standard output, a working kubeconfig, a clean stop on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/apiserver/test_client.h"

// posix_spawn gives the child whatever environment it is passed, and POSIX leaves the declaration
// of this variable to the program.
extern char** environ;

namespace jw::apiserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kBinary = std::string(JW_BINARY_DIR) + "/tools/apiserver/jobwarden-apiserver";

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  // Starts the binary with the given arguments. When the pipe cannot be made, pid stays -1 and out
  // stays null, so Line returns an empty string and the destructor does nothing.
  Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // The program name goes in before any pointer is taken: a later insert could move the strings
    // and leave argv dangling.
    args.insert(args.begin(), kBinary);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    // Once the parent's write end is closed below, a read meets end of file when the child exits
    // instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
  std::string Line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof(buf), out)) return "";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Reaps the child and clears pid, so that the destructor does not signal a process id the system
  // may have reused. Death by a signal gives -1, which keeps it apart from exit code 0.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(MainTest, ServesUntilTerminated) {
  fs::path dir = fs::path(::testing::TempDir()) / ("apiserver-main-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "token") << "s3cret-token\n";
  Child child({"--kubeconfig", (dir / "kc").string(), "--token-file", (dir / "token").string(),
               "--cert-dir", (dir / "certs").string(), "--latency", "20"});
  ASSERT_GT(child.pid, 0);
  // Blocks until the server prints its address; the files read below are expected to exist by
  // then.
  std::string url = child.Line();
  ASSERT_THAT(url, ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));

  std::ifstream ca_file(dir / "certs" / "tls.crt");
  std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fs::status(dir / "certs" / "tls.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  testing::Client client({url, "s3cret-token", ca});
  EXPECT_EQ(client.Get("/apis/service.ovix.io/v1/operations").code, 200);
  // Same URL and certificate, another token: the credential is the one difference, so the 401 must
  // come from it.
  testing::Client stranger({url, "other", ca});
  EXPECT_EQ(stranger.Get("/apis/service.ovix.io/v1/operations").code, 401);
  EXPECT_EQ(client.Get("/emulator/faults").Json()["latency_ms"], 20);
  std::ifstream kc(dir / "kc");
  std::string kubeconfig((std::istreambuf_iterator<char>(kc)), std::istreambuf_iterator<char>());
  EXPECT_THAT(kubeconfig, HasSubstr("server: " + url));
  EXPECT_THAT(kubeconfig, HasSubstr("token: s3cret-token"));

  ::kill(child.pid, SIGTERM);
  // 0 needs a regular exit: if SIGTERM simply killed the server, Wait would return -1.
  EXPECT_EQ(child.Wait(), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(MainTest, HelpAndBadFlags) {
  Child help({"--help"});
  std::string first = help.Line();
  EXPECT_THAT(first, HasSubstr("Usage: jobwarden-apiserver"));
  EXPECT_EQ(help.Wait(), 0);
  Child bad({"--port", "nope"});
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace jw::apiserver
