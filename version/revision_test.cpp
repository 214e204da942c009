// cmake/revision.cmake, which the build runs to write version/revision.cpp:
// the revision it finds in each kind of source folder, and a file left alone
// when its text would not change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "utils/testing/files.h"
#include "utils/testing/process.h"

namespace jw::version {
namespace {

class RevisionScriptTest : public ::testing::Test {
 protected:
  // Runs a program in `cwd` with a fixed identity for git; fails the test
  // when it does not succeed.
  void Run(const std::string& program, const std::vector<std::string>& args,
           const std::string& cwd) {
    testing::Process p(program, args,
                       {{"PATH", "/usr/bin:/bin"},
                        {"HOME", dir_.path()},
                        {"GIT_AUTHOR_NAME", "t"},
                        {"GIT_AUTHOR_EMAIL", "t@example.com"},
                        {"GIT_COMMITTER_NAME", "t"},
                        {"GIT_COMMITTER_EMAIL", "t@example.com"}},
                       cwd);
    testing::Outcome out = p.Wait(std::chrono::seconds(30));
    ASSERT_EQ(out.status, 0) << program << " " << args.front() << ": " << out.err;
  }

  // The revision the script writes for the sources in `source`.
  std::string RevisionOf(const std::string& source, const std::string& given = "") {
    Run(JW_CMAKE_COMMAND,
        {"-DSOURCE_DIR=" + source, "-DOUTPUT=" + output_, "-DREVISION=" + given, "-P",
         JW_SOURCE_DIR "/cmake/revision.cmake"},
        dir_.path());
    const std::string text = testing::ReadFileText(output_);
    const std::string before = "Revision() { return \"";
    const std::size_t start = text.find(before);
    const std::size_t end =
        start == std::string::npos ? start : text.find('"', start + before.size());
    if (end == std::string::npos) return "<no revision in: " + text + ">";
    return text.substr(start + before.size(), end - start - before.size());
  }

  std::string Commit(const std::string& repo) {
    testing::Process p("/usr/bin/git", {"-C", repo, "rev-parse", "--short=12", "HEAD"},
                       {{"PATH", "/usr/bin:/bin"}});
    std::string out = p.Wait().out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::TempDir dir_{"jw-revision"};
  std::string output_ = dir_ / "revision.cpp";
};

TEST_F(RevisionScriptTest, NamesTheCommitTheDirtyStateOrWhatItIsGiven) {
  const std::string repo = dir_ / "repo";
  testing::WriteFile(repo + "/a.txt", "one\n");
  testing::WriteFile(repo + "/sub/b.txt", "two\n");
  EXPECT_EQ(RevisionOf(repo), "unknown") << "no repository yet";

  Run("/usr/bin/git", {"init", "-q"}, repo);
  EXPECT_EQ(RevisionOf(repo), "unknown") << "a repository without commits";
  Run("/usr/bin/git", {"add", "."}, repo);
  Run("/usr/bin/git", {"commit", "-q", "-m", "first"}, repo);
  const std::string commit = Commit(repo);
  ASSERT_EQ(commit.size(), 12u);
  EXPECT_EQ(RevisionOf(repo), commit);

  testing::WriteFile(repo + "/new.txt", "untracked files do not count\n");
  EXPECT_EQ(RevisionOf(repo), commit);
  testing::WriteFile(repo + "/a.txt", "changed\n");
  EXPECT_EQ(RevisionOf(repo), commit + "-dirty");

  // A copy of the sources inside another checkout is not that checkout.
  EXPECT_EQ(RevisionOf(repo + "/sub"), "unknown");
  // A revision given to the build wins, kept to a plain literal.
  EXPECT_EQ(RevisionOf(repo, "v1.2.3"), "v1.2.3");
  EXPECT_EQ(RevisionOf(repo, "a\"b\\c d"), "a_b_c_d");
}

TEST_F(RevisionScriptTest, LeavesTheFileAloneWhenTheRevisionStays) {
  ASSERT_EQ(RevisionOf(dir_.path(), "abc"), "abc");
  struct stat before {};
  ASSERT_EQ(::stat(output_.c_str(), &before), 0);
  // Back-date the file: a rewrite would give it the current time again.
  const std::string old = "-d@1000000000";
  Run("/usr/bin/touch", {old, output_}, dir_.path());
  ASSERT_EQ(RevisionOf(dir_.path(), "abc"), "abc");
  struct stat after {};
  ASSERT_EQ(::stat(output_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1000000000);
  ASSERT_EQ(RevisionOf(dir_.path(), "abd"), "abd");
  ASSERT_EQ(::stat(output_.c_str(), &after), 0);
  EXPECT_NE(after.st_mtime, 1000000000);
}

}  // namespace
}  // namespace jw::version
