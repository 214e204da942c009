// Binary encoding speed of a large Definition (hundreds of nested records:
// clusters with their sizing, setup, endpoints and settings, plus a pod
// spec) against libprotobuf's DynamicMessage over the descriptors protoc
// compiles from our .proto files, in the same run. Prints the ratio ours /
// libprotobuf for both directions (target: at least 3x each way).
#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/protos.h"
#include "utils/record/proto.h"
#include "utils/testing/files.h"

namespace {

namespace pb = google::protobuf;
namespace proto = jw::record::proto;
using jw::apis::service::v1::Definition;

// The definition fixture grown to many clusters, each with many settings,
// flags, endpoints and sizing entries; every name is distinct, so map keys
// and strings do not repeat.
nlohmann::json LargeDefinitionJson() {
  auto doc = nlohmann::json::parse(
      jw::testing::ReadFileText(JW_SOURCE_DIR "/apis/service/v1/testdata/definition.json"));
  nlohmann::json& spec = doc["spec"];
  const nlohmann::json cluster = spec["clusters"][0];
  const nlohmann::json setting = spec["settings"][0];
  const nlohmann::json flag = spec["flags"][0];
  spec["clusters"] = nlohmann::json::array();
  for (int c = 0; c < 24; ++c) {
    nlohmann::json cl = cluster;
    const std::string suffix = "-" + std::to_string(c);
    cl["name"] = "cluster" + suffix;
    cl["labels"]["zone"] = "zone" + suffix;
    for (int i = 0; i < 6; ++i) {
      nlohmann::json s = setting;
      s["name"] = "setting" + suffix + "-" + std::to_string(i);
      cl["settings"].push_back(s);
      nlohmann::json f = flag;
      f["key"] = "flag" + suffix + "-" + std::to_string(i);
      cl["flags"].push_back(f);
    }
    nlohmann::json& sizing = cl["sizing"];
    for (int i = 0; i < 4; ++i) {
      sizing["specific"]["initial"].push_back(
          {{"name", "node" + suffix + "-" + std::to_string(i)}, {"limits", {{"ram", "4Gi"}}}});
      sizing["setup"]["initial"].push_back(sizing["setup"]["initial"][0]);
    }
    nlohmann::json provide = cl["provides"][0];
    for (int i = 0; i < 3; ++i) {
      provide["name"] = "endpoint" + suffix + "-" + std::to_string(i);
      cl["provides"].push_back(provide);
    }
    spec["clusters"].push_back(cl);
  }
  for (int i = 0; i < 40; ++i) {
    nlohmann::json s = setting;
    s["name"] = "top-setting-" + std::to_string(i);
    spec["settings"].push_back(s);
    spec["labels"]["label-" + std::to_string(i)] = "value-" + std::to_string(i);
  }
  return doc;
}

struct Fixture {
  Fixture() {
    if (auto ok = definition.FromJson(LargeDefinitionJson()); !ok) {
      std::fprintf(stderr, "proto_bench: fixture: %s\n", ok.error().Message().c_str());
      std::abort();
    }
    bytes = proto::Marshal(definition);

    pb::FileDescriptorSet set;
    if (!set.ParseFromString(jw::testing::ReadFileText(JW_SERVICE_PROTOS_PB))) std::abort();
    for (const auto& file : set.file()) {
      if (pool.BuildFile(file) == nullptr) std::abort();
    }
    const pb::Descriptor* desc = pool.FindMessageTypeByName(
        std::string(jw::apis::service::v1::protos::kProtoPackage) + ".Definition");
    if (desc == nullptr) std::abort();
    prototype = factory.GetPrototype(desc);
    message.reset(prototype->New());
    // libprotobuf must read the whole encoding as known fields for the
    // comparison to be one of equal work.
    if (!message->ParseFromString(bytes) || message->ByteSizeLong() != bytes.size()) std::abort();
  }

  Definition definition;
  std::string bytes;
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory;
  const pb::Message* prototype = nullptr;
  std::unique_ptr<pb::Message> message;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void SetCounters(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
  state.counters["bytes"] = static_cast<double>(f.bytes.size());
}

void BM_EncodeOurs(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    std::string out = proto::Marshal(f.definition);
    benchmark::DoNotOptimize(out);
  }
  SetCounters(state, f);
}
BENCHMARK(BM_EncodeOurs);

void BM_EncodeLibprotobuf(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    std::string out = f.message->SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  SetCounters(state, f);
}
BENCHMARK(BM_EncodeLibprotobuf);

// Ours decodes into a new record every time; libprotobuf reuses its message
// (its usual way, which keeps the allocations of the earlier parse).
void BM_DecodeOurs(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    Definition d;
    auto ok = proto::Unmarshal(f.bytes, d);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  SetCounters(state, f);
}
BENCHMARK(BM_DecodeOurs);

void BM_DecodeLibprotobuf(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    bool ok = f.message->ParseFromString(f.bytes);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(*f.message);
  }
  SetCounters(state, f);
}
BENCHMARK(BM_DecodeLibprotobuf);

// Keeps each benchmark's rate for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Fixture& f = TheFixture();
  std::printf("Definition of %zu bytes\n", f.bytes.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* way : {"Encode", "Decode"}) {
    const double ours = reporter.rates[std::string("BM_") + way + "Ours"];
    const double lib = reporter.rates[std::string("BM_") + way + "Libprotobuf"];
    if (ours > 0 && lib > 0) {
      std::printf(
          "%s: ours %.1f MB/s, libprotobuf DynamicMessage %.1f MB/s, ratio %.2fx (target >= 3x)\n",
          way, ours / 1e6, lib / 1e6, ours / lib);
    }
  }
  return 0;
}
