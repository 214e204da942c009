// Cost of a log call: below the threshold through the framework logger, and a
// json record with three attributes written to /dev/null, directly and through
// a logger derived with two With() attributes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "utils/log/handler.h"
#include "utils/log/log.h"

namespace jw::log {
namespace {

int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The write(2) every record ends with, for comparison: in a sandboxed kernel
// it is most of a record's cost.
void BM_WriteSyscallBaseline(benchmark::State& state) {
  std::string line(330, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
}
BENCHMARK(BM_WriteSyscallBaseline);

void BM_FrameworkBelowThreshold(benchmark::State& state) {
  SetDefault(Logger(NewJSONHandler(DevNull(), LevelWarn)));
  for (auto _ : state) {
    Framework().Debug("reconcile started", "operation", "default/op-1", "attempt", 3);
  }
}
BENCHMARK(BM_FrameworkBelowThreshold);

void BM_JSONRecordThreeAttrs(benchmark::State& state) {
  Logger logger(NewJSONHandler(DevNull(), LevelInfo));
  for (auto _ : state) {
    logger.Info("procedure command started", "procedure", "default::deploy", "pid", 4242, "elapsed",
                std::chrono::milliseconds(250));
  }
}
BENCHMARK(BM_JSONRecordThreeAttrs);

void BM_JSONRecordDerivedLogger(benchmark::State& state) {
  Logger logger = Logger(NewJSONHandler(DevNull(), LevelInfo))
                      .With("operation", "default/op-1", "source", "default/service-a");
  for (auto _ : state) {
    logger.Info("procedure command started", "procedure", "default::deploy", "pid", 4242, "elapsed",
                std::chrono::milliseconds(250));
  }
}
BENCHMARK(BM_JSONRecordDerivedLogger);

void BM_PrettyRecordThreeAttrs(benchmark::State& state) {
  Logger logger(NewPrettyHandler(DevNull(), LevelInfo));
  for (auto _ : state) {
    logger.Info("procedure command started", "procedure", "default::deploy", "pid", 4242, "elapsed",
                std::chrono::milliseconds(250));
  }
}
BENCHMARK(BM_PrettyRecordThreeAttrs);

}  // namespace
}  // namespace jw::log
