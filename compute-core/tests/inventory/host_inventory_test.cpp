// The host inventory read from fixture trees that stand for a machine's /etc, /proc and /sys (a
// table of machines), the fallbacks when sources are missing, and the canonical order and equality
// the daemon compares reports by.
#include "inventory/host_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "testing/scratch_home.h"

namespace velkor::compute_core {
namespace {

// Writes small file trees from path-to-text maps, runs collect_host_inventory over them and
// compares the fields it returns. The fixture's tree() turns a map into a HostSources: a root
// directory plus callables for the uname facts and the host name, so those tests do not depend on
// the machine running them. One test leaves the sources argument out and reads the real machine,
// so it asserts loosely. The last test builds inventories by hand and checks normalize_inventory
// and equality without a tree.
constexpr std::string_view kWarning = "host inventory: system information unavailable";
constexpr std::string_view kDebianRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n";
// The two blocks disagree, and the table expects the first one's vendor and model. The text lists
// two processors while the laptop row expects eight, since the counts come from the sysfs files.
constexpr std::string_view kCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n\n"
    "processor\t: 1\nvendor_id\t: OtherVendor\nmodel name\t: Other model\n\n";
constexpr std::string_view kMemInfo = "MemTotal:       16318172 kB\nMemFree:         1234567 kB\n";

using Files = std::map<std::string, std::string>;

// Two hardware threads per core over `logical` processors.
Files smt_topology(int logical) {
  // The range is inclusive, so 8 processors give "0-7". Pass a positive even count: an odd one
  // would leave the last core naming a sibling that is not online.
  Files files{{"sys/devices/system/cpu/online", "0-" + std::to_string(logical - 1) + "\n"}};
  for (int id = 0; id < logical; ++id) {
    // Rounds down to the even id of the pair: 4 and 5 both give first = 4 and the text "4-5".
    // Eight processors therefore yield four distinct lists, which the table expects as four cores.
    const int first = id - id % 2;
    files["sys/devices/system/cpu/cpu" + std::to_string(id) + "/topology/core_cpus_list"] =
        std::to_string(first) + "-" + std::to_string(first + 1) + "\n";
  }
  return files;
}

Files merged(std::initializer_list<Files> parts) {
  Files out;
  // insert keeps an entry that is already there, so for a path given twice the earlier part wins.
  for (const auto& part : parts) out.insert(part.begin(), part.end());
  return out;
}

class HostInventoryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testing::ScratchHome::create();
    ASSERT_TRUE(home) << home.error();
    home_ = std::move(*home);
  }

  // A fresh tree holding `files` (paths relative to the root).
  HostSources tree(const Files& files,
                   std::optional<UnameFacts> uname = UnameFacts{"x86_64", "6.1.0-18-amd64"}) {
    // A new number per call keeps the files of one table row out of the next row's tree.
    const auto root = home_->root() / ("tree-" + std::to_string(trees_++));
    std::filesystem::create_directories(root);
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories((root / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is in the file before
      // the collector reads it.
      std::ofstream(root / path, std::ios::binary) << text;
    }
    // uname is captured by copy because the callable outlives this call. The host name has spaces
    // and a newline around it, and the table expects it back as "desk-7".
    return HostSources{root, [uname] { return uname; }, [] { return std::string("  desk-7 \n"); }};
  }

  std::unique_ptr<testing::ScratchHome> home_;
  int trees_ = 0;
};

TEST_F(HostInventoryTree, MachinesReadAsTheTableSays) {
  const struct {
    std::string name;
    Files files;
    // Nothing here means uname gives no facts; the kernel and architecture are then expected as
    // "unknown".
    std::optional<UnameFacts> uname;
    OperatingSystemInfo os;
    // Vendor, model, physical cores, logical processors. In the offline row, "0,2-3" is three
    // logical processors, and the sibling lists "0", "2-3" and "2-3" name two distinct cores. The
    // reversed range "3-1" gives 1 and 1, not zero.
    CpuInfo cpu;
    std::optional<std::uint64_t> memory;
    std::string architecture;
  } cases[] = {
      {"a laptop with the vendor's os-release only",
       merged({{{"usr/lib/os-release", std::string(kDebianRelease)},
                {"proc/cpuinfo", std::string(kCpuInfo)},
                {"proc/meminfo", std::string(kMemInfo)}},
               smt_topology(8)}),
       UnameFacts{"x86_64", "6.1.0-18-amd64"},
       {"linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"},
       {"GenuineIntel", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", 4, 8},
       16318172ull * 1024,
       "x86_64"},
      {"/etc overrides /usr/lib; quoting and escapes as the shell reads them",
       merged({{{"etc/os-release", "# comment\nPRETTY_NAME='Fedora Linux 39'\\ \"(\\\"Workstation\\\")\"\n"},
                {"usr/lib/os-release", std::string(kDebianRelease)}},
               smt_topology(2)}),
       UnameFacts{"aarch64", " 6.5.6 "},
       {"linux", "Fedora Linux 39 (\"Workstation\")", "6.5.6"},
       {"unknown", "unknown", 1, 2},
       std::nullopt,
       "aarch64"},
      {"a blank pretty name and offline processors left out",
       merged({{{"etc/os-release", "PRETTY_NAME=\"   \"\n"},
                {"proc/cpuinfo", "processor : 0\nvendor_id : AuthenticAMD\n\n"},
                {"proc/meminfo", "MemFree: 1 kB\nMemTotal: 2 kB\n"},
                {"sys/devices/system/cpu/online", "0,2-3\n"}},
               {{"sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0"},
                {"sys/devices/system/cpu/cpu2/topology/thread_siblings_list", "2-3"},
                {"sys/devices/system/cpu/cpu3/topology/core_cpus_list", "2-3"}}}),
       UnameFacts{"x86_64", "6.1.0"},
       {"linux", "unknown", "6.1.0"},
       {"AuthenticAMD", "unknown", 2, 3},
       2048,
       "x86_64"},
      {"a processor whose core siblings cannot be read counts one core",
       merged({{{"sys/devices/system/cpu/online", "0-3"}},
               {{"sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1"}}}),
       std::nullopt,
       {"linux", "unknown", "unknown"},
       {"unknown", "unknown", 1, 4},
       std::nullopt,
       "unknown"},
      {"malformed sources",
       {{"sys/devices/system/cpu/online", "3-1"}, {"proc/meminfo", "MemTotal: lots kB\n"}},
       std::nullopt,
       {"linux", "unknown", "unknown"},
       {"unknown", "unknown", 1, 1},
       std::nullopt,
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inventory = collect_host_inventory({}, LocalPolicy{}, tree(c.files, c.uname));
    EXPECT_EQ(inventory.operating_system, c.os);
    EXPECT_EQ(inventory.cpu, c.cpu);
    EXPECT_EQ(inventory.memory_total_bytes, c.memory);
    EXPECT_EQ(inventory.architecture, c.architecture);
    EXPECT_EQ(inventory.hostname, "desk-7");
  }
}

TEST_F(HostInventoryTree, CallerSuppliesCapabilitiesAndPolicyAndTheDeviceListsStayEmpty) {
  const std::vector<InventoryCapability> capabilities{{"desktop_capture", "1"}};
  const LocalPolicy policy{PolicyAllowance::kAllowed, PolicyAllowance::kBlocked};
  common::LogCapture logs;
  const auto inventory = collect_host_inventory(capabilities, policy, tree({}));
  EXPECT_EQ(inventory.capabilities, capabilities);
  EXPECT_EQ(inventory.local_policy, policy);
  EXPECT_TRUE(inventory.storage.empty() && inventory.gpus.empty() && inventory.displays.empty());
  // The path holds tree-0 because this is the test's first tree() call; another call before it
  // would change the number.
  EXPECT_TRUE(logs.contains(std::string(kWarning) + " error=\"no file at " +
                                (home_->root() / "tree-0" / "proc/cpuinfo").string() + "\"",
                            "velkor_compute_core::inventory"));
}

TEST_F(HostInventoryTree, ThisMachineGivesEveryFact) {
  const auto inventory = collect_host_inventory({}, LocalPolicy{});
  ASSERT_TRUE(inventory.cpu && inventory.operating_system);
  EXPECT_EQ(inventory.operating_system->family, "linux");
  EXPECT_NE(inventory.operating_system->kernel, "unknown");
  EXPECT_NE(inventory.architecture, "unknown");
  EXPECT_GE(inventory.cpu->logical_processors, inventory.cpu->physical_cores);
  EXPECT_TRUE(inventory.memory_total_bytes.has_value());
  EXPECT_FALSE(inventory.hostname.empty());
}

TEST(HostInventory, NormalisingSortsTheListsByteWiseAndStably) {
  HostInventory a;
  // Two entries share a kind, with version 2 ahead of 1, so sorting by version as well would
  // reverse them. "container" is a prefix of "container_runtime" and so comes first.
  a.capabilities = {
      {"software_update", "1"}, {"container_runtime", "2"}, {"container", "x"}, {"container_runtime", "1"}};
  a.storage = {{"sdb", "ssd", 1, false}, {"Sda", "hdd", 2, true}, {"sda", "ssd", 3, false}};
  a.displays = {{"HDMI-1", 1920, 1080, 60000, false}, {"DP-1", 2560, 1440, 144000, true}};
  HostInventory b = a;
  // This swap leaves the two container_runtime entries in their order, 2 before 1. A stable sort
  // keeps that order, so exchanging those two instead would make the later equality fail.
  std::swap(b.capabilities[0], b.capabilities[2]);
  std::swap(b.displays[0], b.displays[1]);
  EXPECT_NE(a, b);

  normalize_inventory(a);
  normalize_inventory(b);
  EXPECT_EQ(a.capabilities, (std::vector<InventoryCapability>{{"container", "x"},
                                                              {"container_runtime", "2"},
                                                              {"container_runtime", "1"},
                                                              {"software_update", "1"}}));
  // Byte-wise, capital S (0x53) is below small s (0x73).
  EXPECT_EQ(a.storage[0].device, "Sda");
  EXPECT_EQ(a.displays[0].device, "DP-1");
  EXPECT_EQ(a, b) << "the same facts in another order are the same content";

  b.local_policy = LocalPolicy{};
  EXPECT_NE(a, b) << "an absent part equals only an absent part";
}

}  // namespace
}  // namespace velkor::compute_core
