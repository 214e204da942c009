// Harness: the informer's initial list of 10,000 operations from the API
// server emulator (over TLS), and the resident memory of a process that holds
// them in its cache. The memory is measured in a child process that holds
// nothing but the cache (the emulator keeps its own copies).
//
//   runtime_cache_bench [count]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kube/cache/informer.h"
#include "kube/testing/emulator.h"
#include "test/support/operations.h"

// One binary plays two roles. As the parent it starts the emulator, fills it, times three initial
// lists with a new informer each, and then spawns itself with --child. The child reaches the same
// emulator through the URL, token and CA file given as arguments, so the parent must keep the
// server alive until waitpid returns. The child's exit code carries the memory verdict, and the
// parent passes it on as its own.
extern char** environ;

namespace jw::kube {
namespace {

using apis::service::v1::Operation;

// Reads the first word of each line and skips the rest until the VmRSS line, whose number the
// kernel gives in kB. Answers -1 when that line is not found.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:" && (in >> value)) return value;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

cache::InformerOptions Options() {
  cache::InformerOptions o;
  o.resource = Operation::Resource();
  o.new_object = [] { return std::make_unique<Operation>(); };
  o.logger = log::Logger(log::NewInitialHandler(2, log::LevelWarn));
  return o;
}

// Lists and syncs an informer; answers the time it took.
std::chrono::duration<double> SyncInformer(cache::Informer& informer) {
  auto started = std::chrono::steady_clock::now();
  std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
  informer.WaitForSync(run.get_stop_token());
  // Read before the stop request, so shutting down is not counted. The jthread joins on return, so
  // Run has ended by the time the caller reads the store.
  auto took = std::chrono::steady_clock::now() - started;
  run.request_stop();
  return took;
}

void Populate(const apiserver::Server& server, int count) {
  constexpr int kThreads = 4;
  std::vector<std::jthread> threads;
  // Each thread takes every fourth index from its own start: with a count of 10, thread 0 creates
  // 0, 4 and 8, and thread 3 creates 3 and 7. No name is made twice. The vector's destructor joins
  // the threads, so the caller's timing covers every creation.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ops = test::Operations(testing::ClientFor(server));
      for (int i = t; i < count; i += kThreads) {
        Operation op = test::NewOperation(
            "operation-" + std::to_string(i),
            {{"service.ovix.io/operator", "db-1"}, {"service.ovix.io/agent", "agent-0"}});
        op.Spec->Arguments = record::RawJSON(R"({"size":"small","replicas":3,"zone":"eu-1"})");
        if (!test::CreateOperation(ops, op)) std::abort();
      }
    });
  }
}

// The child: connects, syncs, prints its resident memory before and after.
int Child(const std::string& url, const std::string& token, const std::string& ca_file) {
  long before = ResidentKiB();
  rest::Config config;
  config.host = url;
  config.bearer_token = token;
  config.tls.ca_file = ca_file;
  auto client = rest::RESTClient::New(config);
  if (!client) return 1;
  cache::Informer informer(*client, Options());
  auto took = SyncInformer(informer);
  long after = ResidentKiB();
  std::printf("child: %zu operations cached in %.3f s; resident memory %.1f MB (%.1f MB before "
              "the informer started)\n",
              informer.store().Size(), took.count(), after / 1024.0, before / 1024.0);
  // The limit is 30 MiB, or 30,720 KiB: below it the child exits with 0, otherwise with 2, which
  // stays distinct from the 1 of a failed client.
  return after < 30 * 1024 ? 0 : 2;
}

int Parent(int count) {
  auto server = testing::StartEmulator();
  if (!server) return 1;
  auto started = std::chrono::steady_clock::now();
  Populate(*server, count);
  std::printf("created %d operations in %.2f s\n", count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  for (int round = 0; round < 3; ++round) {
    cache::Informer informer(testing::ClientFor(*server), Options());
    auto took = SyncInformer(informer);
    std::printf("initial list of %zu operations (pages of 500, TLS): %.3f s\n",
                informer.store().Size(), took.count());
  }

  std::string ca_file = "/tmp/runtime_cache_bench_ca.pem";
  // The temporary stream closes at the end of this statement, so the certificate is fully written
  // before the child starts.
  std::ofstream(ca_file) << server->CAPem();
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--child", server->URL(), server->Token(), ca_file};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(ca_file.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace
}  // namespace jw::kube

int main(int argc, char** argv) {
  // Tested first, since otherwise "--child" would be read as the count.
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return jw::kube::Child(argv[2], argv[3], argv[4]);
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  return jw::kube::Parent(count);
}
