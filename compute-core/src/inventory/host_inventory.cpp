/*
 * Gathers the facts about a Linux host from files under a configurable root, plus uname and the
 * host name, into one inventory record. Small parsers turn file text into optional values, and the
 * functions above them replace a missing value with a fallback, so one unreadable source never
 * stops the rest. Collecting does not sort the lists; a caller that wants to compare two records
 * normalises them first.
 */
#include "inventory/host_inventory.h"

#include <sys/utsname.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "client_core/sign_in/sign_in_outcome.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "compute_core_internal.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kInventoryTarget = "velkor_compute_core::inventory";
constexpr std::string_view kFamily = "linux";
// /proc/cpuinfo runs to about 1.5 KiB per logical processor; this leaves room for thousands.
constexpr std::size_t kMaxCpuInfoBytes = 8 * 1024 * 1024;
// The default bound of `read_source`; only /proc/cpuinfo passes a larger one.
constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;
// Far above any machine's processor count; a CPU list naming more is treated as unreadable.
constexpr std::uint32_t kMaxCpuIds = 1u << 16;

// Texts read from the system pass through here, so a missing value and a present one get their
// final form from the same function.
std::string normalized(std::optional<std::string_view> raw) {
  return client_core::normalize_host_name(raw ? std::optional<std::string>(std::string(*raw)) : std::nullopt);
}

// `relative` must not begin with a slash: joining an absolute path to `root` would discard `root`
// and read the real system instead of the given tree. On failure only the message is kept, as
// callers log it or fall back.
std::expected<std::string, std::string> read_source(const HostSources& sources, std::string_view relative,
                                                    std::size_t max_bytes = kMaxSmallFileBytes) {
  auto bytes = common::read_bounded_regular_file(sources.root / relative, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  return std::move(*bytes);
}

// Calls `line` with each line of `text` until it answers false.
template <class F>
void for_each_line(std::string_view text, F line) {
  // A final newline adds no extra empty line: "a\nb\n" yields "a" and "b". Blank lines in between
  // are passed on, which `first_processor` relies on to find the end of a block.
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!line(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// ---- operating system -----------------------------------------------------------------------------

// An os-release value as the shell would read it: double quotes with backslash escapes, single
// quotes taken literally, or a bare word with backslash escapes.
std::string unquote_os_release_value(std::string_view raw) {
  // `quote` holds the quote character that is open, or 0 outside quotes. For example, the raw
  // value "A \"B\"" gives A "B": the outer quotes only switch the state, and each backslash lets
  // the quote after it through.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Tested before the backslash branch, so that a backslash inside single quotes stays an
    // ordinary character.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      // Takes the next character as it is and steps over it, so an escaped quote cannot close the
      // string. A backslash at the very end has nothing to escape and is kept.
      out.push_back(raw[++i]);
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> pretty_name(std::string_view os_release) {
  std::optional<std::string> found;
  for_each_line(os_release, [&](std::string_view line) {
    line = trim(line);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.starts_with(kKey)) found = unquote_os_release_value(line.substr(kKey.size()));
    return true;  // the last assignment wins, as in the shell
  });
  return found;
}

OperatingSystemInfo operating_system(const HostSources& sources, const std::optional<UnameFacts>& uname) {
  // /etc/os-release overrides the vendor's copy in /usr/lib, which stands when the former is missing.
  auto os_release = read_source(sources, "etc/os-release");
  // Any failed read leads to the second path. A first file that can be read but has no PRETTY_NAME
  // does not, and the version is then reported as unknown.
  if (!os_release) os_release = read_source(sources, "usr/lib/os-release");
  std::optional<std::string> version = os_release ? pretty_name(*os_release) : std::nullopt;
  return OperatingSystemInfo{
      std::string(kFamily), normalized(version),
      normalized(uname ? std::optional<std::string_view>(uname->release) : std::nullopt)};
}

// ---- processor --------------------------------------------------------------------------------------

// The vendor and model of the first processor /proc/cpuinfo describes (its first block).
std::pair<std::optional<std::string>, std::optional<std::string>> first_processor(std::string_view cpuinfo) {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  bool in_block = false;
  for_each_line(cpuinfo, [&](std::string_view line) {
    // Blank lines before the first block are skipped; the first one after it ends the scan, so the
    // other processors' blocks are not parsed.
    if (trim(line).empty()) return !in_block;
    in_block = true;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const auto key = trim(line.substr(0, colon));
    const auto value = std::string(line.substr(colon + 1));
    // Within the block the first value of a key wins. A key that does not occur leaves its
    // optional empty, and the caller then reports it as unknown.
    if (key == "vendor_id" && !vendor) vendor = value;
    if (key == "model name" && !model) model = value;
    return true;
  });
  return {std::move(vendor), std::move(model)};
}

// A kernel CPU list ("0-3,8,10-11") as its ids.
std::optional<std::set<std::uint32_t>> parse_cpu_list(std::string_view text) {
  // "0-3,8,10-11" gives 0, 1, 2, 3, 8, 10 and 11, so seven ids. Overlapping items count once
  // because this is a set. One malformed item rejects the whole list, since a partial list would
  // give a wrong processor count.
  std::set<std::uint32_t> ids;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    const auto dash = item.find('-');
    const auto first = common::parse_decimal<std::uint64_t>(item.substr(0, dash));
    // A single id is a range of one: "8" gives first and last 8.
    const auto last =
        dash == std::string_view::npos ? first : common::parse_decimal<std::uint64_t>(item.substr(dash + 1));
    // The upper bound is checked before the loop below, which keeps a huge range from filling
    // memory and makes the cast to 32 bits lossless.
    if (!first || !last || *first > *last || *last >= kMaxCpuIds) return std::nullopt;
    for (auto id = *first; id <= *last; ++id) ids.insert(static_cast<std::uint32_t>(id));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

std::string cpu_dir(std::uint32_t id) {
  return "sys/devices/system/cpu/cpu" + std::to_string(id);
}

// Physical cores: the distinct sets of hardware threads that share a core, over the online
// processors. Any processor whose core siblings cannot be read makes the count unknown.
std::optional<std::uint32_t> count_cores(const HostSources& sources, const std::set<std::uint32_t>& online) {
  // Threads of one core read the same sibling list, so the distinct texts count the cores. With
  // four processors where 0 and 2 read "0,2" and 1 and 3 read "1,3", the set holds two entries.
  std::set<std::string> cores;
  for (const auto id : online) {
    auto siblings = read_source(sources, cpu_dir(id) + "/topology/core_cpus_list");
    // Kernels before 5.3 name the same list thread_siblings_list.
    if (!siblings) siblings = read_source(sources, cpu_dir(id) + "/topology/thread_siblings_list");
    if (!siblings) return std::nullopt;
    cores.insert(std::string(trim(*siblings)));
  }
  return static_cast<std::uint32_t>(cores.size());
}

CpuInfo processor(const HostSources& sources) {
  CpuInfo cpu;
  if (auto cpuinfo = read_source(sources, "proc/cpuinfo", kMaxCpuInfoBytes)) {
    auto [vendor, model] = first_processor(*cpuinfo);
    cpu.vendor = normalized(vendor);
    cpu.model = normalized(model);
  } else {
    common::logger(kInventoryTarget)
        ->warn(common::log_fields("host inventory: system information unavailable",
                                  {{"error", cpuinfo.error()}}));
    cpu.vendor = normalized(std::nullopt);
    cpu.model = normalized(std::nullopt);
  }

  std::optional<std::set<std::uint32_t>> online;
  if (auto list = read_source(sources, "sys/devices/system/cpu/online")) online = parse_cpu_list(*list);
  // Never below 1, which also keeps the bounds of the clamp below in order; `std::clamp` needs its
  // low bound not to exceed the high one.
  cpu.logical_processors =
      online ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(online->size())) : 1;
  const auto cores = online ? count_cores(sources, *online) : std::nullopt;
  // An unknown core count becomes 1, not the number of logical processors: eight online processors
  // with unreadable topology are reported as 1 core and 8 logical processors.
  cpu.physical_cores = std::clamp<std::uint32_t>(cores.value_or(1), 1, cpu.logical_processors);
  return cpu;
}

// ---- memory -----------------------------------------------------------------------------------------

std::optional<std::uint64_t> mem_total_bytes(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  for_each_line(meminfo, [&](std::string_view line) {
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) return true;
    auto rest = trim(line.substr(kKey.size()));
    constexpr std::string_view kUnit = " kB";
    // A figure without the expected unit is not guessed at: the scan stops and the total stays
    // empty.
    if (!rest.ends_with(kUnit)) return false;
    const auto kib = common::parse_decimal<std::uint64_t>(trim(rest.substr(0, rest.size() - kUnit.size())));
    if (kib) {
      // "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes. A figure too large for the
      // multiplication is held at the maximum instead of wrapping to a small number.
      total = *kib > std::numeric_limits<std::uint64_t>::max() / 1024
                  ? std::numeric_limits<std::uint64_t>::max()
                  : *kib * 1024;
    }
    return false;
  });
  return total;
}

std::optional<std::uint64_t> memory(const HostSources& sources) {
  auto meminfo = read_source(sources, "proc/meminfo");
  std::optional<std::uint64_t> total = meminfo ? mem_total_bytes(*meminfo) : std::nullopt;
  if (!total) {
    common::logger(kInventoryTarget)
        ->warn(common::log_fields(
            "host inventory: system information unavailable",
            {{"error", meminfo ? std::string("no MemTotal line in meminfo") : meminfo.error()}}));
  }
  return total;
}

template <class T, class Key>
void sort_by(std::vector<T>& items, Key key) {
  // std::string's ordering compares bytes as unsigned char, so a prefix sorts first.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

void normalize_inventory(HostInventory& inventory) {
  // The explicit return type makes each key a reference into the element; a plain lambda would
  // copy a string for every comparison.
  sort_by(inventory.storage, [](const StorageDevice& d) -> const std::string& { return d.device; });
  sort_by(inventory.gpus, [](const GpuDevice& d) -> const std::string& { return d.device; });
  sort_by(inventory.displays, [](const DisplayDevice& d) -> const std::string& { return d.device; });
  sort_by(inventory.capabilities, [](const InventoryCapability& c) -> const std::string& { return c.kind; });
}

std::optional<UnameFacts> system_uname() {
  // The returned strings are copies of these fixed arrays, so nothing refers to the local struct
  // afterwards.
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return UnameFacts{names.machine, names.release};
}

HostInventory collect_host_inventory(std::vector<InventoryCapability> capabilities, const LocalPolicy& policy,
                                     const HostSources& sources) {
  HostInventory inventory;
  inventory.cpu = processor(sources);
  inventory.memory_total_bytes = memory(sources);
  inventory.hostname = sources.host_name ? normalized(sources.host_name()) : client_core::host_name();
  // Asked once, so the kernel release and the architecture come from the same answer. An empty
  // function counts as a failed call and leaves both unknown.
  const auto uname = sources.uname ? sources.uname() : std::nullopt;
  inventory.operating_system = operating_system(sources, uname);
  inventory.architecture = normalized(uname ? std::optional<std::string_view>(uname->machine) : std::nullopt);
  inventory.capabilities = std::move(capabilities);
  inventory.local_policy = policy;
  return inventory;
}

}  // namespace velkor::compute_core
