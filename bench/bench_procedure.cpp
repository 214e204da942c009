// The procedure of operation_bench: reads its parameters to the end and
// answers a success result. On x86-64 it is a bare static program (its own
// entry point, raw system calls, no C library start-up), so that a run costs
// about what the kernel's exec costs and the burst measures the agent, not
// the procedure; elsewhere, and in sanitizer builds, it is a plain program.

namespace {

constexpr char kResult[] =
    "{\"status\":\"success\",\"reason\":\"ok\",\"values\":{\"ovix\":{\"a\":1}}}\n";
constexpr long kResultSize = sizeof kResult - 1;

}  // namespace

#if defined(JW_BARE_PROCEDURE) && defined(__x86_64__)

namespace {

long Call(long number, long a, long b, long c) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
}

constexpr long kRead = 0, kWrite = 1, kExitGroup = 231;
constexpr long kInterrupted = -4;  // -EINTR

[[noreturn]] void Exit(long code) {
  Call(kExitGroup, code, 0, 0);
  __builtin_unreachable();
}

}  // namespace

extern "C" [[noreturn]] void BenchProcedureMain() {
  char buffer[4096];
  while (true) {
    long n = Call(kRead, 0, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n == 0) break;
    if (n == kInterrupted) continue;
    if (n < 0) Exit(1);
  }
  long written = Call(kWrite, 1, reinterpret_cast<long>(kResult), kResultSize);
  Exit(written == kResultSize ? 0 : 1);
}

// The kernel enters here with the stack aligned to 16 bytes; the call pushes
// a return address, as a C function expects.
asm(".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  and $-16, %rsp\n"
    "  call BenchProcedureMain\n"
    "  hlt\n");

#else

#include <unistd.h>

int main() {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return 1;
  }
  return ::write(1, kResult, kResultSize) == kResultSize ? 0 : 1;
}

#endif
