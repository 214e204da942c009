/*
 * Checks the text a registry exposes and the HTTP server that hands it out. The registry tests
 * register metric families, change their values and compare or search the output of Expose(). The
 * server tests bind a free local port and run the server in a task group, whose stop token ends
 * it. Registry, server and group are declared in that order, so they are destroyed in reverse and
 * the references between them stay valid.
 */
#include "kube/metrics/registry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "kube/metrics/server.h"
#include "utils/task/group.h"

namespace jw::kube::metrics {
namespace {

TEST(Registry, ExposesTextFormatSortedWithEscapedLabels) {
  Registry r;
  auto& reconciles = r.NewCounterVec("controller_runtime_reconcile_total",
                                     "Total number of reconciliations per controller",
                                     {"controller", "result"});
  // Both calls reach the same child, so the expected value is 1 + 2 = 3.
  reconciles.WithLabelValues({"operation", "success"}).Inc();
  reconciles.WithLabelValues({"operation", "success"}).Inc(2);
  // The quote and the backslash each gain a backslash in the output. The value sorts before
  // "operation" because a quote is a lower byte than 'e'.
  reconciles.WithLabelValues({"op\"x\\", "error"}).Inc();
  // Registering again hands out the same family.
  r.NewCounterVec("controller_runtime_reconcile_total", "other help", {"controller", "result"})
      .WithLabelValues({"operation", "error"})
      .Inc();
  r.NewGaugeVec("workqueue_depth", "Current depth of workqueue", {"name"})
      .WithLabelValues({"operation"})
      .Set(2.5);
  // Registered last yet expected first, since families come out by name.
  auto& latency = r.NewHistogramVec("a_seconds", "Line one\nline two", {}, {0.1, 1});
  latency.WithLabelValues({}).Observe(0.1);  // bounds are inclusive
  latency.WithLabelValues({}).Observe(0.5);
  // Above the last bound, so it counts only in +Inf. Buckets are cumulative: 1, then 1 + 1 = 2,
  // then 3.
  latency.WithLabelValues({}).Observe(7);

  EXPECT_EQ(r.Expose(),
            "# HELP a_seconds Line one\\nline two\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{le=\"0.1\"} 1\n"
            "a_seconds_bucket{le=\"1\"} 2\n"
            "a_seconds_bucket{le=\"+Inf\"} 3\n"
            "a_seconds_sum 7.6\n"
            "a_seconds_count 3\n"
            "# HELP controller_runtime_reconcile_total Total number of reconciliations per "
            "controller\n"
            "# TYPE controller_runtime_reconcile_total counter\n"
            "controller_runtime_reconcile_total{controller=\"op\\\"x\\\\\",result=\"error\"} 1\n"
            "controller_runtime_reconcile_total{controller=\"operation\",result=\"error\"} 1\n"
            "controller_runtime_reconcile_total{controller=\"operation\",result=\"success\"} 3\n"
            "# HELP workqueue_depth Current depth of workqueue\n"
            "# TYPE workqueue_depth gauge\n"
            "workqueue_depth{name=\"operation\"} 2.5\n");
}

TEST(Registry, ProcessMetricsComeFromProc) {
  Registry r;
  RegisterProcessCollector(r);
  std::string text = r.Expose();
  // The newline before the name ties the match to the start of a line, which skips the HELP and
  // TYPE lines. A missing metric yields -1, which keeps stod off an empty match and fails at least
  // one bound below.
  auto value = [&](const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) << name;
    return m.empty() ? -1.0 : std::stod(m[1]);
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  // Standard input, output and error normally account for three.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
  double started = value("process_start_time_seconds");
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
}

TEST(Server, ServesMetricsAndReportsBindFailure) {
  Registry r;
  r.NewCounterVec("hits_total", "Hits", {}).WithLabelValues({}).Inc();
  auto server = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  task::Group serving;
  // The lambda holds the server by reference, so the server must outlive the group.
  serving.Go("metrics", [&](std::stop_token stop) { return (*server)->Run(stop); });
  httplib::Client client("127.0.0.1", (*server)->Port());
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kTextContentType);
  EXPECT_NE(res->body.find("hits_total 1\n"), std::string::npos);

  // The first server still holds this port, so the second bind has to fail.
  auto taken = Server::Listen(r, "127.0.0.1:" + std::to_string((*server)->Port()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().Message().find("address already in use"), std::string::npos);
  EXPECT_FALSE(Server::Listen(r, "nonsense").has_value());
}

TEST(Server, StopsRightAfterStart) {
  Registry r;
  // Whether Stop comes before Run depends on the scheduler, so repeated rounds give both orders a
  // chance.
  for (int i = 0; i < 20; ++i) {
    auto server = Server::Listen(r, "127.0.0.1:0");
    ASSERT_TRUE(server.has_value());
    task::Group serving;
    serving.Go("metrics", [&](std::stop_token stop) { return (*server)->Run(stop); });
    EXPECT_TRUE(serving.Stop());  // may come before the server serves
  }
}

}  // namespace
}  // namespace jw::kube::metrics
