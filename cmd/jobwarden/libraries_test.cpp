// The agent's binary names only the shared libraries it needs before its
// readiness endpoint answers; libcurl and the CPU profiler are loaded on first
// use (libcurl_loader.cpp, cli/pprof.cpp), and the HTTP endpoints need no TLS
// library (utils/net/http_server.h). A new call into libcurl that the loader
// does not forward, or a link to a library that brings OpenSSL, would load
// them at exec again without any other test noticing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED entries of `binary`, as readelf shows them.
std::vector<std::string> NeededLibraries(const std::string& binary) {
  std::vector<std::string> needed;
  std::string command = "readelf -d '" + binary + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return needed;
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text = line.data();
    size_t open = text.find("(NEEDED)");
    if (open == std::string::npos) continue;
    size_t from = text.find('[', open), to = text.find(']', open);
    if (from != std::string::npos && to != std::string::npos) {
      needed.push_back(text.substr(from + 1, to - from - 1));
    }
  }
  ::pclose(pipe);
  return needed;
}

TEST(AgentBinary, LoadsNoHttpClientTlsOrProfilerLibraryAtExec) {
  std::vector<std::string> needed = NeededLibraries(JW_BINARY_DIR "/cmd/jobwarden/jobwarden");
  ASSERT_THAT(needed, ::testing::Contains(::testing::StartsWith("libc.so")))
      << "readelf found no libraries; is binutils installed?";
  for (const char* late : {"libcurl", "libprofiler", "libcpp-httplib", "libssl", "libcrypto"}) {
    EXPECT_THAT(needed, ::testing::Not(::testing::Contains(::testing::StartsWith(late))));
  }
}

}  // namespace
