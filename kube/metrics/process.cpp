/*
 * Supplies the metrics about the process itself, computed afresh at each scrape.
 * RegisterProcessCollector hands Collect to the registry, whose Expose calls it to append samples.
 * Collect gets its numbers from /proc, sysconf, getrlimit and the log module, and keeps no state
 * between calls. When the stat line or the descriptor limit can't be read, the samples that depend
 * on it are left out and the others still appear.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kube/metrics/registry.h"
#include "utils/log/log.h"

namespace jw::kube::metrics {
namespace {

struct ProcStat {
  double cpu_seconds = 0;
  double start_ticks = 0;
  double virtual_bytes = 0;
  double resident_pages = 0;
};

// /proc/self/stat: the fields after the command name (which may hold blanks
// and parentheses, so it is skipped up to the last ')').
bool ReadProcStat(ProcStat& out) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the blank after it. For "7 (a) b) S 1" the search from the right
  // finds the second parenthesis, so the first field read is "S".
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Field 3 (state) is the first one here; numbering below follows proc(5).
  for (int number = 3; fields >> field; ++number) {
    switch (number) {
      // User and system time arrive as separate tick counts and are added up: 250 and 50 ticks at
      // 100 per second give 3 seconds.
      case 14:
      case 15:
        out.cpu_seconds += std::stod(field) / ticks;
        break;
      case 22:
        // Already divided by the tick rate, so despite its name the member holds seconds since
        // boot.
        out.start_ticks = std::stod(field) / ticks;
        break;
      case 23:
        out.virtual_bytes = std::stod(field);
        break;
      case 24:
        out.resident_pages = std::stod(field);
        // Success is reported only once the last needed field is in; a line that ends earlier
        // returns false and Collect drops the partial values.
        return true;
      default:
        break;
    }
  }
  return false;
}

// Looks at the first word of each line and skips the rest until it meets "btime", the boot time in
// seconds since the epoch. Gives 0 when there is no such line.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Counts directory entries, including the descriptor that the iteration itself holds open. The
// error_code overloads keep a failure from throwing in the middle of a scrape; the loop just ends.
double OpenFds() {
  std::error_code ec;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

void Collect(std::vector<Sample>& out) {
  ProcStat stat;
  if (ReadProcStat(stat)) {
    out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   Kind::Counter, stat.cpu_seconds});
    out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", Kind::Gauge,
                   stat.resident_pages * static_cast<double>(sysconf(_SC_PAGESIZE))});
    out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::Gauge,
                   stat.virtual_bytes});
    // The kernel gives the start relative to boot, so the two are added: boot at 1700000000 and a
    // start 12.5 s later give 1700000012.5.
    out.push_back({"process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", Kind::Gauge,
                   BootTime() + stat.start_ticks});
  }
  out.push_back({"process_open_fds", "Number of open file descriptors.", Kind::Gauge, OpenFds()});
  out.push_back({"jobwarden_log_records_dropped_total",
                 "Log records that could not be written to the log target (a closed pipe, a "
                 "full disk).",
                 Kind::Counter, static_cast<double>(log::DroppedRecords())});
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Reports the soft limit, the one at which opening further descriptors fails.
    out.push_back({"process_max_fds", "Maximum number of open file descriptors.", Kind::Gauge,
                   static_cast<double>(limit.rlim_cur)});
  }
}

}  // namespace

// Call it once per registry: AddCollector does not look for duplicates, so a second call would
// write each of these samples twice.
void RegisterProcessCollector(Registry& registry) { registry.AddCollector(Collect); }

}  // namespace jw::kube::metrics
