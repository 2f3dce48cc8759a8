// The memory of a set of processes as if nothing outside the set shared a page with them: every
// resident page of theirs counted once, its share split among the processes of the set that map it.
// PSS splits a page among every process on the machine that maps it, so a program's PSS falls while
// other programs load the same libraries; this figure does not. It reads page frame numbers from
// /proc/PID/pagemap, which the kernel shows to root only.
// Usage: velkor-resident-alone PID...   prints "PID KB" a process, then "total KB"; 1 on failure.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;

struct Range {
  std::uint64_t start = 0, end = 0;
};

// The mappings with resident pages, from smaps (a mapping's header line, then its fields).
std::vector<Range> resident_ranges(const std::string& pid) {
  std::ifstream smaps("/proc/" + pid + "/smaps");
  std::vector<Range> ranges;
  Range current;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      std::uint64_t kb = 0;
      if (fields >> kb && kb > 0) ranges.push_back(current);
    } else if (const auto dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
      current = Range{std::stoull(first.substr(0, dash), nullptr, 16),
                      std::stoull(first.substr(dash + 1), nullptr, 16)};
    }
  }
  return ranges;
}

// The frames of a process's resident pages; false when they cannot be read.
bool resident_frames(const std::string& pid, std::vector<std::uint64_t>& frames) {
  const auto ranges = resident_ranges(pid);
  std::FILE* pagemap = std::fopen(("/proc/" + pid + "/pagemap").c_str(), "rb");
  if (pagemap == nullptr || ranges.empty()) return false;
  std::vector<std::uint64_t> entries;
  bool seen_frame = false;
  for (const auto& range : ranges) {
    entries.resize((range.end - range.start) / kPageSize);
    if (std::fseek(pagemap, static_cast<long>(range.start / kPageSize * sizeof(std::uint64_t)), SEEK_SET) !=
            0 ||
        std::fread(entries.data(), sizeof(std::uint64_t), entries.size(), pagemap) != entries.size())
      continue;  // a mapping that went away meanwhile
    for (const auto entry : entries) {
      if ((entry & kPresent) == 0) continue;
      frames.push_back(entry & kFrameMask);
      seen_frame = seen_frame || (entry & kFrameMask) != 0;
    }
  }
  std::fclose(pagemap);
  // Without the right to see them, the kernel gives every frame number as 0.
  return seen_frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velkor-resident-alone PID...\n";
    return 1;
  }
  std::vector<std::vector<std::uint64_t>> frames(static_cast<std::size_t>(argc - 1));
  std::unordered_map<std::uint64_t, unsigned> mappers;
  for (int i = 1; i < argc; ++i) {
    auto& own = frames[static_cast<std::size_t>(i - 1)];
    if (!resident_frames(argv[i], own)) {
      std::cerr << "cannot read the resident pages of process " << argv[i] << " (it takes root)\n";
      return 1;
    }
    // A page mapped twice in one process counts once for it.
    const std::unordered_set<std::uint64_t> distinct(own.begin(), own.end());
    own.assign(distinct.begin(), distinct.end());
    for (const auto frame : own) ++mappers[frame];
  }
  for (int i = 1; i < argc; ++i) {
    double pages = 0;
    for (const auto frame : frames[static_cast<std::size_t>(i - 1)]) pages += 1.0 / mappers[frame];
    std::cout << argv[i] << ' ' << static_cast<std::uint64_t>(pages * kPageSize / 1024) << '\n';
  }
  std::cout << "total " << mappers.size() * kPageSize / 1024 << '\n';
  return 0;
}
