// The standard process metrics, read from /proc and the C library on every
// scrape; only the start time is read once.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "metrics/metrics.hpp"

namespace metrics {

namespace {

// Seconds since the epoch at which this process started: its start in clock
// ticks after boot (/proc/self/stat, field 22) plus the boot time.
std::optional<double> startTime() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; fields after it start at 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    std::ifstream boot("/proc/stat");
    for (std::string line; std::getline(boot, line);) {
      unsigned long long btime = 0;
      if (std::sscanf(line.c_str(), "btime %llu", &btime) == 1)
        return static_cast<double>(btime) +
               std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

Registry::Collector ProcessMetrics() {
  return [start = startTime()](Writer& w) {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
      auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
      };
      w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
      w.Sample("process_cpu_seconds_total", {}, seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident) {
      const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
      w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      w.Sample("process_virtual_memory_bytes", {}, static_cast<std::int64_t>(pages) * page);
      w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      w.Sample("process_resident_memory_bytes", {}, static_cast<std::int64_t>(resident) * page);
    }
    if (auto fds = openFds()) {
      w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
      w.Sample("process_open_fds", {}, *fds);
    }
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
      w.Sample("process_max_fds", {}, static_cast<std::int64_t>(limit.rlim_cur));
    }
    if (start) {
      w.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
      w.Sample("process_start_time_seconds", {}, *start);
    }
  };
}

}  // namespace metrics
