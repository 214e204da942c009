// jobwarden-apiserver: a local Kubernetes API server emulator.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/apiserver/server.h"
#include "utils/log/log.h"

namespace {

// Printed on standard output for --help and on standard error after a bad flag. The defaults
// quoted here are plain text, so a changed default has to be changed here too.
constexpr std::string_view kUsage = R"(Usage: jobwarden-apiserver [flags]

A local Kubernetes API server emulator serving the service.ovix.io/v1 kinds
(Operation and the others), CustomResourceDefinitions, namespaces and the
built-in kinds of deploy/ and the agent (config maps, service accounts and
their tokens, deployments, leases, events, RBAC roles and bindings), in memory.
It starts with the service group's definitions (deploy/crds) applied; --bare
starts without them, and the group's kinds are served once they are applied.
The kubeconfig's token is the administrator (system:masters); service-account
tokens (kubectl create token) get what the stored RBAC rules grant.
The first line on standard output is the server URL.

Flags:
  --address ADDR         address to listen on (default 127.0.0.1)
  --port N               port to listen on; 0 picks a free one (default 0)
  --plain                serve plain HTTP instead of TLS
  --bare                 start without the service group's definitions
  --token TOKEN          bearer token clients must send (default: a random one with
                         TLS; none with --plain). Prefer --token-file.
  --token-file PATH      read the token from a file
  --kubeconfig PATH      write a kubeconfig for clients (context "emulator")
  --cert-dir DIR         keep the serving certificate (tls.crt, tls.key) in DIR so
                         that a restarted emulator presents the same one
  --watch-window N       recent events kept for resuming watches (default 1000)
  --bookmark-interval MS interval of watch bookmarks in milliseconds (default 1000)
  --threads N            connection threads (default 128)
  --latency MS           delay every resource request by MS milliseconds (default 0;
                         the same as "latency_ms" of POST /emulator/faults)
  --log-requests         log every request
  -h, --help             show this help

Control endpoints (the administrator only): POST /emulator/faults
{"fail_next": N, "code": 500|503|429, "retry_after": S, "verbs": ["update/status"],
"path": "...", "latency_ms": MS}; DELETE /emulator/faults; POST /emulator/drop-watches;
POST /emulator/expire-window; GET|DELETE /emulator/stats.
)";

// The type that the C and C++ standards let a signal handler write; volatile makes the loop in
// main read it anew on each pass.
volatile sig_atomic_t g_stop = 0;
// Only sets the flag. Logging and stopping the server are not things a signal handler may do, so
// main does them once it wakes.
void OnSignal(int) {
  g_stop = 1;
}

// Accepts a whole, non-negative decimal number. "80x" fails because parsing stops before the end,
// "-5" fails the sign check, and empty or overflowing text sets an error code.
bool ParseNumber(std::string_view text, long& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// Prints with explicit lengths because a string_view need not end in a null byte. Returns 2 for
// main to use as its exit status, apart from the 0 of --help.
int Usage(std::string_view error) {
  std::fprintf(stderr, "jobwarden-apiserver: %.*s\n\n%.*s", static_cast<int>(error.size()),
               error.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

// Reads the flags into options, starts the server, prints its URL, then sleeps until SIGINT or
// SIGTERM. The server does its work on its own threads, so this one only waits.
int main(int argc, char** argv) {
  using namespace jw;
  apiserver::Options options;
  std::string token_file;
  long latency_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    // Splits "--port=8080" into the flag and its value. Only the first '=' counts, so
    // "--token=a=b" gives the value "a=b". Arguments without the leading "--" are left whole.
    bool has_inline = arg.starts_with("--") && eq != std::string_view::npos;
    if (has_inline) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    // Fetches the flag's value, inline or from the next argument. In the second case it moves i
    // forward, so the loop doesn't read the value as a flag; call it once per flag. The next
    // argument is taken whatever it looks like: "--address --plain" makes "--plain" the address.
    // "--address=" counts as an empty value.
    auto next = [&](std::string& out) {
      if (has_inline) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Fails both when the value is missing and when it is no number, so the callers have one
    // message for the two cases.
    auto number = [&](long& out) {
      std::string text;
      return next(text) && ParseNumber(text, out);
    };
    long n = 0;
    // Answers at once, so flags after it are not checked, while a bad flag before it has already
    // ended in an error.
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--bare") {
      options.with_definitions = false;
    } else if (arg == "--log-requests") {
      options.log_requests = true;
    } else if (arg == "--address") {
      if (!next(options.address)) return Usage("--address needs a value");
    } else if (arg == "--token") {
      if (!next(options.token)) return Usage("--token needs a value");
    } else if (arg == "--token-file") {
      if (!next(token_file)) return Usage("--token-file needs a value");
    } else if (arg == "--kubeconfig") {
      if (!next(options.kubeconfig_path)) return Usage("--kubeconfig needs a value");
    } else if (arg == "--cert-dir") {
      if (!next(options.cert_dir)) return Usage("--cert-dir needs a value");
    } else if (arg == "--port") {
      // Zero passes, since it asks for a free port. The upper bound is the largest TCP port and
      // also keeps the cast to int from losing anything.
      if (!number(n) || n > 65535) return Usage("--port needs a port number");
      options.port = static_cast<int>(n);
    } else if (arg == "--watch-window") {
      // Number fails on negative input already, so only zero is left to refuse here and for the
      // bookmark interval.
      if (!number(n) || n == 0) return Usage("--watch-window needs a positive number");
      options.watch_window = static_cast<size_t>(n);
    } else if (arg == "--bookmark-interval") {
      if (!number(n) || n == 0) return Usage("--bookmark-interval needs a positive number");
      options.bookmark_interval = std::chrono::milliseconds(n);
    } else if (arg == "--threads") {
      if (!number(n) || n < 2) return Usage("--threads needs a number of at least 2");
      options.threads = static_cast<int>(n);
    } else if (arg == "--latency") {
      // Kept outside options because the delay is set on the running server's faults, after Start
      // has succeeded. Zero is allowed and means no delay.
      if (!number(latency_ms)) return Usage("--latency needs a number of milliseconds");
    } else {
      return Usage("unknown flag " + std::string(arg));
    }
  }
  // Runs after all flags are read, so the file's token replaces one from --token in whichever
  // order the two were given.
  if (!token_file.empty()) {
    FILE* f = std::fopen(token_file.c_str(), "r");
    if (!f) log::Fatal("unable to read token file", "path", token_file);
    char buf[512];
    size_t len = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    options.token.assign(buf, len);
    // Editors and echo end a file with a newline, which is no part of the token: "abc\r\n" becomes
    // "abc". Spaces are kept.
    while (!options.token.empty() &&
           (options.token.back() == '\n' || options.token.back() == '\r')) {
      options.token.pop_back();
    }
  }

  // A client that goes away mid-answer must not end the process. The server's own threads
  // block the signal too, for processes that embed it; this covers every other writer.
  ::signal(SIGPIPE, SIG_IGN);
  auto server = apiserver::Server::Start(options);
  if (!server) log::Fatal("unable to start apiserver", "error", server.error());
  (*server)->faults().SetLatency(std::chrono::milliseconds(latency_ms));
  // Must stay the first thing on standard output, as the usage text promises. With port 0 this
  // line is how a script learns which port was picked.
  std::printf("%s\n", (*server)->URL().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a parent process
  // waiting for the URL would see nothing while the server runs.
  std::fflush(stdout);
  log::Framework().Info("apiserver listening", "url", (*server)->URL(), "tls", options.tls,
                        "kubeconfig", (*server)->KubeconfigPath());

  // Zeroed, so no flags are set and the handler stays installed after the first signal.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop) pause();
  // Reached only after the handler has set the flag. From here on it is ordinary code on the main
  // thread, free to log and to wait for the server to stop.
  log::Framework().Info("apiserver stopping");
  (*server)->Stop();
  return 0;
}
