// What the benchmarks share: the machine they ran on and the CPU time the process has used.
#pragma once

#include <time.h>

#include <fstream>
#include <string>

namespace velkor::bench {

// The processor's model name from /proc/cpuinfo.
inline std::string machine_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// CPU time of the whole process (every thread), in seconds.
inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace velkor::bench
