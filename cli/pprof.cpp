#include "cli/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/fs/fs.h"
#include "utils/net/http_server.h"
#include "utils/net/listener.h"

namespace jw::cli {

// What the request handlers share with the server object: they learn from it
// that the server closes, so a CPU profile in progress ends at once.
struct ProfilingServer::Shared {
  std::mutex mutex;
  std::condition_variable closing_cv;
  bool closing = false;
};

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr int kDefaultProfileSeconds = 30;
// A profile holds the process-wide profiler: a client may not keep it for
// days.
constexpr int kMaxProfileSeconds = 300;
// How often a profile in progress looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheck{100};

// The gperftools profiler is process-wide: one CPU profile at a time, across
// all servers.
std::mutex& CpuProfileMutex() {
  static std::mutex mutex;
  return mutex;
}

// The gperftools CPU profiler, loaded on the first profile request. Linked at
// exec, it and libunwind are mapped and initialised (a trial stack walk) in
// every process, which costs a few milliseconds of start-up for a feature
// that is rarely used.
struct CpuProfiler {
  int (*start)(const char* file) = nullptr;
  void (*stop)() = nullptr;
  std::string error;  // why it is not available
};

const CpuProfiler& Profiler() {
  static const CpuProfiler profiler = [] {
    CpuProfiler p;
    void* library = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      p.error = why != nullptr ? why : "cannot load libprofiler.so.0";
      return p;
    }
    p.start = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "ProfilerStart"));
    p.stop = reinterpret_cast<void (*)()>(::dlsym(library, "ProfilerStop"));
    if (p.start == nullptr || p.stop == nullptr) {
      p.start = nullptr;
      p.error = "libprofiler.so.0 has no ProfilerStart/ProfilerStop";
    }
    return p;
  }();
  return profiler;
}

// A file in the temporary directory, removed when the owner goes.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/{}-XXXXXX", dir && *dir ? dir : "/tmp", stem);
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Fail(ErrnoError(errno, "create temporary file"));
    ::close(fd);
    return TempFile(std::move(pattern));
  }
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

void TextReply(net::HttpResponder& out, int status, std::string_view body) {
  (void)out.Reply(status, kText, body);
}

// ---- index ----

struct ProfileEntry {
  const char* name;
  const char* description;
};

constexpr ProfileEntry kProfiles[] = {
    {"profile",
     "CPU profile; ?seconds=N sets the duration (default 30). Read it with "
     "google-pprof --text &lt;binary&gt; &lt;file&gt;."},
    {"heap", "Memory allocator statistics."},
    {"threads", "The process's threads and their names."},
    {"cmdline", "The command line of this process, arguments separated by NUL bytes."},
    {"symbol", "Symbol look-up for pprof: POST hexadecimal addresses joined by '+'."},
    {"trace", "Execution traces (not available for this process)."},
};

void ServeIndex(const net::HttpRequest&, net::HttpResponder& out) {
  std::string body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Profiles available:\n<ul>\n";
  for (const ProfileEntry& p : kProfiles) {
    body += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", p.name, p.description);
  }
  body += "</ul>\n</body>\n</html>\n";
  (void)out.Reply(200, "text/html; charset=utf-8", body);
}

// ---- CPU profile ----

Result<int> ProfileSeconds(const net::HttpRequest& req) {
  std::optional<std::string> param = req.Param("seconds");
  if (!param) return kDefaultProfileSeconds;
  const std::string& text = *param;
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
    return Fail("invalid value for seconds: " + text);
  }
  if (seconds > kMaxProfileSeconds) {
    return Fail(fmt::format("seconds must be at most {}: {}", kMaxProfileSeconds, text));
  }
  return seconds;
}

void ServeCpuProfile(const std::shared_ptr<ProfilingServer::Shared>& shared,
                     const net::HttpRequest& req, net::HttpResponder& out) {
  Result<int> seconds = ProfileSeconds(req);
  if (!seconds) return TextReply(out, 400, seconds.error().Message() + "\n");
  std::unique_lock profiling(CpuProfileMutex(), std::try_to_lock);
  if (!profiling.owns_lock()) {
    return TextReply(out, 409, "a CPU profile is already being taken; try again later\n");
  }
  const CpuProfiler& profiler = Profiler();
  if (profiler.start == nullptr) {
    return TextReply(out, 500, "CPU profiling is not available: " + profiler.error + "\n");
  }
  Result<TempFile> file = TempFile::Create("jobwarden-cpu");
  if (!file) return TextReply(out, 500, file.error().Message() + "\n");
  if (profiler.start(file->path().c_str()) == 0) {
    // Also the case when the process was started with CPUPROFILE set.
    return TextReply(out, 500, "could not start CPU profiling\n");
  }
  // The profile ends early when the server closes or the client leaves.
  bool closing = false;
  bool gone = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  while (!closing && !gone && std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock lock(shared->mutex);
      auto slice = std::min(std::chrono::steady_clock::now() + kClientCheck, until);
      closing = shared->closing_cv.wait_until(lock, slice, [&] { return shared->closing; });
    }
    gone = !closing && out.ClientGone(std::chrono::milliseconds(0));
  }
  profiler.stop();
  if (gone) return;
  if (closing) return TextReply(out, 503, "profiling server is closing\n");
  Result<std::string> data = ReadFile(file->path());
  if (!data) return TextReply(out, 500, data.error().Message() + "\n");
  (void)out.Reply(200, "application/octet-stream", *data,
                  {{"Content-Disposition", "attachment; filename=\"profile\""}});
}

// ---- heap, threads, cmdline ----

void ServeHeap(const net::HttpRequest&, net::HttpResponder& out) {
  struct mallinfo2 info = ::mallinfo2();
  std::string body = fmt::format(
      "# allocator statistics (glibc malloc; allocations are not sampled)\n"
      "in_use_bytes: {}\n"
      "free_bytes: {}\n"
      "arena_bytes: {}\n"
      "mmap_bytes: {}\n"
      "mmap_regions: {}\n"
      "free_chunks: {}\n"
      "fastbin_free_bytes: {}\n"
      "releasable_bytes: {}\n",
      info.uordblks + info.hblkhd, info.fordblks, info.arena, info.hblkhd, info.hblks, info.ordblks,
      info.fsmblks, info.keepcost);
  char* xml = nullptr;
  size_t xml_size = 0;
  if (FILE* out = ::open_memstream(&xml, &xml_size)) {
    ::malloc_info(0, out);
    ::fclose(out);
    body += "# malloc_info\n";
    body.append(xml, xml_size);
  }
  ::free(xml);
  TextReply(out, 200, std::move(body));
}

void ServeThreads(const net::HttpRequest&, net::HttpResponder& out) {
  std::string body;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
  if (!tasks) {
    return TextReply(out, 500, ErrnoError(errno, "open /proc/self/task").Message() + "\n");
  }
  std::vector<long> ids;
  while (dirent* entry = ::readdir(tasks.get())) {
    if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
  }
  std::sort(ids.begin(), ids.end());
  body += fmt::format("threads: {}\n", ids.size());
  for (long id : ids) {
    Result<std::string> name = ReadFile(fmt::format("/proc/self/task/{}/comm", id));
    std::string text = name ? *name : std::string("?\n");
    body += fmt::format("{} {}", id, text);
  }
  TextReply(out, 200, std::move(body));
}

void ServeCmdline(const net::HttpRequest&, net::HttpResponder& out) {
  Result<std::string> cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return TextReply(out, 500, cmdline.error().Message() + "\n");
  // The kernel ends every argument with NUL; separators are wanted.
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  TextReply(out, 200, std::move(*cmdline));
}

// ---- symbols ----

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               &::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The function at `address`, or the object file and offset when the symbol
// is not exported; empty when the address is in no loaded object.
std::string SymbolName(uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return {};
  if (info.dli_sname != nullptr) return Demangle(info.dli_sname);
  if (info.dli_fname == nullptr) return {};
  std::string_view file = info.dli_fname;
  file = file.substr(file.rfind('/') + 1);
  return fmt::format("{}+{:#x}", file, address - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

void ServeSymbol(const net::HttpRequest& req, net::HttpResponder& out) {
  // pprof first asks with GET whether symbols are served at all; the
  // addresses come with POST (or in the query of a GET).
  std::string query = req.method == "POST" ? std::string() : net::PercentDecode(req.query);
  std::string_view words = req.method == "POST" ? std::string_view(req.body) : query;
  std::string body = "num_symbols: 1\n";
  while (!words.empty()) {
    size_t plus = words.find_first_of("+ ");
    std::string_view word = words.substr(0, plus);
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    if (ec != std::errc() || end != word.data() + word.size() || address == 0) continue;
    std::string name = SymbolName(address);
    if (!name.empty()) body += fmt::format("{:#x} {}\n", address, name);
  }
  TextReply(out, 200, std::move(body));
}

}  // namespace

Result<std::unique_ptr<ProfilingServer>> ProfilingServer::Create(std::string address) {
  Result<net::ListenAddress> parsed = net::ParseListenAddress(address);
  if (!parsed) return Fail(parsed.error());
  auto server = std::make_unique<ProfilingServer>(Token{}, std::move(address), parsed->port);
  server->every_interface_ = parsed->host == "0.0.0.0" || parsed->host == "::";
  return server;
}

// The limits of the other endpoints: a client that sends nothing, or a
// request a byte at a time, holds its connection only briefly. A CPU profile
// runs in its handler, which no read limit bounds; its own duration is
// bounded, and its answer is written within the write limit.
namespace {
net::HttpServerOptions ProfilingOptions() {
  return net::HttpServerOptions{};
}
}  // namespace

ProfilingServer::ProfilingServer(Token, std::string address, int port)
    : address_(std::move(address)),
      port_(port),
      shared_(std::make_shared<Shared>()),
      server_(std::make_unique<net::HttpServer>(ProfilingOptions())) {
  server_->Handle("GET", "/debug/pprof", [](const net::HttpRequest&, net::HttpResponder& out) {
    (void)out.Reply(301, kText, "", {{"Location", "/debug/pprof/"}});
  });
  server_->Handle("GET", "/debug/pprof/", ServeIndex);
  server_->Handle("GET", "/debug/pprof/profile",
                  [shared = shared_](const net::HttpRequest& req, net::HttpResponder& out) {
                    ServeCpuProfile(shared, req, out);
                  });
  server_->Handle("GET", "/debug/pprof/heap", ServeHeap);
  server_->Handle("GET", "/debug/pprof/threads", ServeThreads);
  server_->Handle("GET", "/debug/pprof/cmdline", ServeCmdline);
  server_->Handle("GET", "/debug/pprof/symbol", ServeSymbol);
  server_->Handle("POST", "/debug/pprof/symbol", ServeSymbol);
  server_->Handle("GET", "/debug/pprof/trace",
                  [](const net::HttpRequest&, net::HttpResponder& out) {
                    TextReply(out, 501, "execution traces are not available for this process\n");
                  });
  server_->HandlePrefix("GET", "/debug/pprof/",
                        [](const net::HttpRequest&, net::HttpResponder& out) {
                          TextReply(out, 404, "Unknown profile\n");
                        });
}

ProfilingServer::~ProfilingServer() {
  (void)Close();
}

Result<void> ProfilingServer::Start(ErrorCallback on_serve_error) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return Fail("profiling server " + address_ + " is closed");
  }
  if (serving_.joinable()) return Fail("profiling server " + address_ + " already started");
  Result<int> port = server_->Bind(address_);
  if (!port) return Fail(port.error());
  port_ = *port;
  serving_ = std::jthread([this, on_error = std::move(on_serve_error)] {
    Result<void> served = server_->Serve();
    if (!served && on_error) {
      on_error(Errorf("profiling server stopped serving: {}", served.error()));
    }
  });
  return {};
}

Result<void> ProfilingServer::Close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->closing_cv.notify_all();
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  return {};
}

}  // namespace jw::cli
