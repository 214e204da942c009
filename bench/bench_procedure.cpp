// The procedure of operation_bench: reads its parameters to the end and
// answers a success result, with system calls only and linked statically, so
// that a run costs about what starting any program costs and the figures
// measure the agent, not a shell.
#include <unistd.h>

int main() {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return 1;
  }
  static const char kResult[] =
      "{\"status\":\"success\",\"reason\":\"ok\",\"values\":{\"ovix\":{\"a\":1}}}\n";
  return ::write(1, kResult, sizeof kResult - 1) == sizeof kResult - 1 ? 0 : 1;
}
