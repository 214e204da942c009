// Encoding and decoding cost of a typical Operation of about 1 KiB.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apis/service/v1/operation.h"

namespace {

using jw::apis::service::v1::Operation;

// An operation as the API server returns it: metadata with labels, owner
// and managed fields, arguments and a finished status.
const std::string& SampleText() {
  // Built on the first call, which each benchmark makes before its timed loop, and shared from
  // then on. The adjacent raw literals join without line breaks, so the sample is compact JSON.
  static const std::string text = [] {
    std::string t =
        R"({"kind":"Operation","apiVersion":"service.ovix.io/v1","metadata":{"name":"deploy-7f9c2",)"
        R"("namespace":"tenant-a","uid":"6f1c9a52-2d7b-4c4e-9a57-0c5e0d3f6b11","resourceVersion":"1844674",)"
        R"("generation":2,"creationTimestamp":"2026-12-13T22:55:32Z","labels":{)"
        R"("service.ovix.io/operator":"instance-a","service.ovix.io/jobwarden":"agent-0",)"
        R"("app.kubernetes.io/part-of":"tenant-a"},"annotations":{"note":"created by the portal"},)"
        R"("ownerReferences":[{"apiVersion":"service.ovix.io/v1","kind":"Instance","name":"instance-a",)"
        R"("uid":"0b7c3c7e-1e0f-4d67-8a2e-6f0a3e2c1d90","controller":true}],)"
        R"("managedFields":[{"manager":"portal","operation":"Update","apiVersion":"service.ovix.io/v1",)"
        R"("time":"2026-12-13T22:55:32Z","fieldsType":"FieldsV1","fieldsV1":{"f:spec":{".":{},)"
        R"("f:procedure":{},"f:arguments":{}}}}]},"spec":{"procedure":"default::deploy","arguments":)"
        R"({"version":"2.4.1","replicas":3,"targets":["node-1","node-2","node-3"],"force":false}},)"
        R"("status":{"phase":"done","reason":"procedure finished","values":{"deployed":["node-1",)"
        R"("node-2","node-3"],"duration":"41s"}}})";
    return t;
  }();
  return text;
}

void BM_OperationDecodeEncodeText(benchmark::State& state) {
  const std::string& text = SampleText();
  // Kept across passes, so from the second pass on the decode goes into an operation that already
  // holds the sample's values.
  Operation op;
  for (auto _ : state) {
    auto ok = op.FromJsonText(text);
    if (!ok) state.SkipWithError("decode failed");
    std::string out = op.ToJsonText();
    // The text is otherwise unused; without this the compiler could drop work that builds it.
    benchmark::DoNotOptimize(out);
  }
  // Counts the text once per pass although it is both read and written: 1000 passes over 1200
  // bytes are 1,200,000 bytes. It has to follow the loop, where iterations() is final.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_OperationDecodeEncodeText);

void BM_OperationDecodeText(benchmark::State& state) {
  const std::string& text = SampleText();
  Operation op;
  for (auto _ : state) {
    auto ok = op.FromJsonText(text);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OperationDecodeText);

void BM_OperationEncodeText(benchmark::State& state) {
  // Filled before the loop, so the timing covers encoding alone.
  Operation op;
  (void)op.FromJsonText(SampleText());
  for (auto _ : state) {
    std::string out = op.ToJsonText();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OperationEncodeText);

// The document path (nlohmann) for comparison.
void BM_OperationDecodeEncodeDocument(benchmark::State& state) {
  // Parsed once outside the loop: the time covers the steps between document and Operation, not
  // the parsing of text, which the text benchmark above includes.
  const nlohmann::json doc = nlohmann::json::parse(SampleText());
  Operation op;
  for (auto _ : state) {
    auto ok = op.FromJson(doc);
    if (!ok) state.SkipWithError("decode failed");
    nlohmann::json out = op.ToJson();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OperationDecodeEncodeDocument);

void BM_OperationDiffEqual(benchmark::State& state) {
  Operation op;
  (void)op.FromJsonText(SampleText());
  // An equal copy makes Diff compare the fields and return no lines, so no time goes into
  // formatting differences.
  Operation copy = op;
  for (auto _ : state) {
    auto lines = op.Diff(copy);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_OperationDiffEqual);

void BM_OperationDeepCopy(benchmark::State& state) {
  Operation op;
  (void)op.FromJsonText(SampleText());
  for (auto _ : state) {
    // The copy is a new object that is destroyed at the end of the pass, so allocating and freeing
    // it are part of the time.
    auto copy = op.DeepCopyObject();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_OperationDeepCopy);

}  // namespace
