// What the client adds to a GET over a bare curl request.
//
// Both talk to the same API server emulator on loopback, over TLS with a
// bearer token and a kept-alive connection, and fetch the same object. The
// difference of the medians is the client's own cost (request building,
// handle pool, credentials, status handling, JSON decoding of the answer);
// it should stay under 50 us.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "kube/rest/kubeconfig.h"
#include "kube/rest/resource_client.h"
#include "kube/rest/test_support.h"
#include "tools/apiserver/server.h"

namespace jw::kube::rest {
namespace {

constexpr double kBudgetMicros = 50;
const Resource kOperations{"service.ovix.io", "v1", "operations", true};

struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<apiserver::Server> server;
  Config config;
  std::shared_ptr<RESTClient> client;
  std::string object_path;

  bool Start() {
    apiserver::Options options;
    options.kubeconfig_path = dir / "kubeconfig";
    auto started = apiserver::Server::Start(options);
    if (!started) return Report(started.error());
    server = std::move(*started);
    LoadEnvironment env;
    env.kubeconfig = options.kubeconfig_path;
    auto loaded = LoadDefault(env);
    if (!loaded) return Report(loaded.error());
    config = *loaded;
    auto made = RESTClient::New(config);
    if (!made) return Report(made.error());
    client = *made;
    ResourceClient ops(client, kOperations);
    nlohmann::json op = {
        {"apiVersion", "service.ovix.io/v1"},
        {"kind", "Operation"},
        {"metadata", {{"name", "bench"}, {"namespace", "default"}, {"labels", {{"app", "bench"}}}}},
        {"spec", {{"procedure", "deploy"}, {"arguments", {{"size", 3}, {"zone", "eu-1"}}}}}};
    if (auto created = ops.Create("default", op); !created) return Report(created.error());
    object_path = *ops.Path("default", "bench");
    return true;
  }

  static bool Report(const Error& err) {
    std::fprintf(stderr, "rest_bench: %s\n", err.Message().c_str());
    return false;
  }
};

Fixture* fixture = nullptr;
struct Paired {
  double wall_overhead;
  double cpu_overhead;
};
std::optional<Paired> paired;

size_t Discard(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The reference: one easy handle, set up once, performing the same GET.
class BareGet {
 public:
  BareGet() : h_(curl_easy_init()) {
    ca_ = testing::ReadFileText(fixture->config.tls.ca_file);
    if (ca_.empty()) ca_ = fixture->config.tls.ca_data;
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &blob);
    url_ = fixture->config.host + fixture->object_path;
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    headers_ = curl_slist_append(headers_,
                                 ("Authorization: Bearer " + fixture->config.bearer_token).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareGet() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  BareGet(const BareGet&) = delete;
  BareGet& operator=(const BareGet&) = delete;

  bool Run() {
    body_.clear();
    CURLcode rc = curl_easy_perform(h_);
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    benchmark::DoNotOptimize(body_.data());
    return rc == CURLE_OK && code == 200;
  }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string ca_;
  std::string url_;
  std::string body_;
};

void BM_BareCurlGet(benchmark::State& state) {
  BareGet bare;
  for (auto _ : state) {
    if (!bare.Run()) {
      state.SkipWithError("bare curl GET failed");
      break;
    }
  }
}

// The value below which `fraction` of the samples lie.
double Quantile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}
double Median(std::vector<double> v) {
  return Quantile(std::move(v), 0.5);
}

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Bare and client GETs one after the other (order alternating), so that both
// see the same load on the machine. Counters are medians in microseconds, of
// wall time and of this thread's CPU time; the overheads are medians of the
// per-pair differences. Wall time includes the server's work and the
// scheduler's delays, so on a busy machine the CPU figures show the client's
// own cost more faithfully.
void BM_PairedGet(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BareGet bare;
  ResourceClient ops(fixture->client, kOperations);
  std::vector<double> wall[2], cpu[2], wall_diff, cpu_diff;
  bool flip = false;
  for (auto _ : state) {
    double w[2] = {0, 0}, c[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      int who = (i == 0) == flip ? 1 : 0;  // 0: bare, 1: client
      double cpu_start = ThreadCpuMicros();
      auto start = Clock::now();
      bool ok = who == 1 ? ops.Get("default", "bench").has_value() : bare.Run();
      w[who] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      c[who] = ThreadCpuMicros() - cpu_start;
      if (!ok) state.SkipWithError("GET failed");
    }
    flip = !flip;
    for (int who = 0; who < 2; ++who) {
      wall[who].push_back(w[who]);
      cpu[who].push_back(c[who]);
    }
    wall_diff.push_back(w[1] - w[0]);
    cpu_diff.push_back(c[1] - c[0]);
  }
  state.counters["bare_us"] = Median(wall[0]);
  state.counters["client_us"] = Median(wall[1]);
  state.counters["bare_p90_us"] = Quantile(wall[0], 0.9);
  state.counters["client_p90_us"] = Quantile(wall[1], 0.9);
  state.counters["overhead_us"] = Median(wall_diff);
  state.counters["bare_cpu_us"] = Median(cpu[0]);
  state.counters["client_cpu_us"] = Median(cpu[1]);
  state.counters["overhead_cpu_us"] = Median(cpu_diff);
  paired = Paired{Median(wall_diff), Median(cpu_diff)};
}

void BM_RESTClientDo(benchmark::State& state) {
  RestRequest request;
  request.path = fixture->object_path;
  for (auto _ : state) {
    auto body = fixture->client->Do(request);
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body->data());
  }
}

void BM_ResourceClientGet(benchmark::State& state) {
  ResourceClient ops(fixture->client, kOperations);
  for (auto _ : state) {
    auto object = ops.Get("default", "bench");
    if (!object) {
      state.SkipWithError(object.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(object->size());
  }
}

BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RESTClientDo)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ResourceClientGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PairedGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Keeps the median of each benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // microseconds
};

}  // namespace
}  // namespace jw::kube::rest

int main(int argc, char** argv) {
  using namespace jw::kube::rest;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Fixture f;
  if (!f.Start()) return 1;
  fixture = &f;
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fixture = nullptr;

  auto& m = reporter.medians;
  if (m.count("BM_BareCurlGet") && m.count("BM_RESTClientDo") && m.count("BM_ResourceClientGet")) {
    double bare = m["BM_BareCurlGet"];
    std::printf(
        "\nmedian GET (separate runs): bare curl %.1f us, RESTClient::Do %.1f us (%+.1f), "
        "ResourceClient::Get %.1f us (%+.1f)\n",
        bare, m["BM_RESTClientDo"], m["BM_RESTClientDo"] - bare, m["BM_ResourceClientGet"],
        m["BM_ResourceClientGet"] - bare);
  }
  if (!paired) return 0;  // filtered run
  bool ok = paired->wall_overhead < kBudgetMicros;
  std::printf(
      "client overhead per GET (paired medians): %.1f us wall, %.1f us CPU: %s (limit %.0f us "
      "wall)\n",
      paired->wall_overhead, paired->cpu_overhead, ok ? "within budget" : "OVER BUDGET",
      kBudgetMicros);
  return ok ? 0 : 1;
}
