// The official Kubernetes Python client against the emulator: create, list by label,
// watch (initial events and changes), status replacement, merge patch, delete and a
// list in pages while objects are created must work as they do against a real API server.
// python_client.py drives the client and reports what it saw; the judgement is here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/apiserver/server.h"

namespace jw::apiserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Debian's interpreter, for which python3-kubernetes is installed (another python3 on
// PATH may lack the module).
constexpr char kPython[] = "/usr/bin/python3";

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome Execute(const std::string& command) {
  Outcome run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.out.append(buf.data(), n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class PythonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0 ||
        Execute(fmt::format("'{}' -c 'import kubernetes' 2>/dev/null", kPython)).status != 0) {
      GTEST_SKIP() << "python3-kubernetes is not installed";
    }
    dir_ = fs::path(::testing::TempDir()) / ("python-client-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto server = Server::Start({.kubeconfig_path = (dir_ / "kubeconfig").string()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Stderr() const {
    std::ifstream in(dir_ / "stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(PythonClientTest, CreatesListsWatchesPatchesAndDeletes) {
  Outcome run = Execute(
      fmt::format("timeout 120 '{}' '{}/tools/apiserver/python_client.py' '{}' 2>'{}'", kPython,
                  JW_SOURCE_DIR, (dir_ / "kubeconfig").string(), (dir_ / "stderr").string()));
  ASSERT_EQ(run.status, 0) << run.out << Stderr();
  json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;

  EXPECT_EQ(report["created_generation"], 1);
  EXPECT_EQ(report["listed"], json({"a"}));
  // A watch without a resource version starts with the current objects.
  EXPECT_EQ(report["initial"], json::parse(R"([["ADDED", "a", "deploy", null],
                                                 ["ADDED", "b", "deploy", null]])"));
  EXPECT_EQ(report["replaced_phase"], "done");
  EXPECT_EQ(report["after_status"], json::parse(R"(["MODIFIED", "a", "deploy", "done"])"));
  // The merge patch changes the spec (a new generation) and keeps the status.
  EXPECT_EQ(report["patched"], json::parse(R"(["redeploy", 2, "done"])"));
  EXPECT_EQ(report["after_patch"], json::parse(R"(["MODIFIED", "a", "redeploy", "done"])"));
  EXPECT_EQ(report["after_delete"], json::parse(R"(["DELETED", "a", "redeploy", "done"])"));
  EXPECT_EQ(report["remaining"], json({"b"}));
  EXPECT_EQ(report["get_deleted"], 404);

  // The pages show one moment; what was created meanwhile comes with the watch.
  EXPECT_EQ(report["paged"], json({"p1", "p2", "p3"}));
  EXPECT_EQ(report["paged_versions_equal"], true);
  EXPECT_EQ(report["after_paged"], json::parse(R"([["ADDED", "p0"], ["ADDED", "p4"]])"));

  RequestCounts counts = server_->counts();
  EXPECT_GE(counts.by_verb["watch"], 1u);
  EXPECT_EQ(counts.by_verb["update/status"], 1u);
  EXPECT_EQ(counts.by_verb["patch"], 1u);
  EXPECT_EQ(counts.by_verb["delete"], 1u);
  EXPECT_EQ(counts.failed, 1u) << "only the read of the deleted object fails";
}

}  // namespace
}  // namespace jw::apiserver
