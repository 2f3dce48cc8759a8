// What the benchmarks of the whole program read of it in /proc: the tree of processes it started, and
// each one's CPU time, PSS, resident memory, open descriptors and threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::bench {

struct ProcessFigures {
  std::string name;
  double cpu_seconds = 0;
  double pss_mb = 0;
};

// The process `root` and every process under it, by pid.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t index = 0; index < tree.size(); ++index) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[index]) tree.push_back(pid);
    }
  }
  return tree;
}

inline ProcessFigures figures_of(pid_t pid) {
  ProcessFigures figures;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, figures.name);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields(std::istream_iterator<std::string>(rest), {});
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (fields.size() > 12) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      figures.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) figures.pss_mb = std::stod(line.substr(4)) * 1.024e-3;
  }
  return figures;
}

// VmRSS of `pid` in MiB; 0 once it is gone.
inline double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The entries of /proc/<pid>/<what> (fd: open descriptors, task: threads).
inline std::size_t proc_entries(pid_t pid, const char* what) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace velkor::bench
