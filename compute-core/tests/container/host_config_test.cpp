// Hardware lending and the host side of a workload container: the device probe over a device root of
// the test's own, the hardware choice per offer, hardening, the runtime volume and held port slices.
#include "container/host_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scratch_dir.h"

namespace velkor::compute_core::container {
namespace {

// Creates the parent directories first, so a nested name such as "dri/card0" works in an empty
// root.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path).put('x');
}

TEST(HardwareLending, DeviceProbeUnderADeviceRoot) {
  const struct {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> links;  // "name>target"
    // The three flags stand, in order, for nvidiactl, a name in dri that starts with "renderD",
    // and kvm. Hence "dri/render" sets nothing, while the bare "dri/renderD" sets the second flag.
    HostDevices devices;
  } cases[] = {
      {"empty root", {}, {}, {}},
      {"everything", {"nvidiactl", "kvm", "dri/card0", "dri/renderD128"}, {}, {true, true, true}},
      {"cards only", {"dri/card0", "dri/render"}, {}, {false, false, false}},
      {"bare prefix is a node", {"dri/renderD"}, {}, {false, true, false}},
      {"links are followed", {"real-kvm"}, {"kvm>real-kvm", "nvidiactl>missing"}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so nodes of an earlier case cannot set flags in a later one.
    testing::ScratchDir root("devices");
    for (const auto& file : c.files) touch(root / file);
    for (const auto& link : c.links) {
      // "kvm>real-kvm" becomes a link named kvm to real-kvm under the same root. The target of
      // "nvidiactl>missing" is not created, and such a dangling link counts as no device.
      const auto split = link.find('>');
      std::filesystem::create_symlink(root / link.substr(split + 1), root / link.substr(0, split));
    }
    EXPECT_EQ(probe_host_devices(root.path()), c.devices);
  }
  testing::ScratchDir root("devices");
  touch(root / "dri");  // a file, not a directory
  EXPECT_FALSE(list_render_nodes(root.path()));
}

TEST(HardwareLending, EngineRuntimesDecideNvidia) {
  const HostDevices all{true, true, true};
  EXPECT_EQ(lendable_hardware(all, true), (LendableHardware{true, true, true}));
  EXPECT_EQ(lendable_hardware(all, false), (LendableHardware{false, true, true}));
  // When it is unknown whether the engine has the runtime, NVIDIA is withheld as if it had none;
  // the other two flags do not depend on the engine.
  EXPECT_EQ(lendable_hardware(all, std::nullopt), (LendableHardware{false, true, true}));
  // The runtime alone lends nothing: the device has to be on the host too.
  EXPECT_EQ(lendable_hardware({false, false, false}, true), LendableHardware{});

  EXPECT_EQ(info_lists_nvidia_runtime(R"({"Runtimes":{"runc":{},"nvidia":{"path":"/bin/true"}}})"), true);
  EXPECT_EQ(info_lists_nvidia_runtime(R"({"Runtimes":{"runc":{}}})"), false);
  // Info without a Runtimes member is a definite no. The inputs below, with Runtimes as an array,
  // a top-level array, a repeated member or cut-off JSON, give no answer at all.
  EXPECT_EQ(info_lists_nvidia_runtime(R"({"ID":"x"})"), false);
  EXPECT_FALSE(info_lists_nvidia_runtime(R"({"Runtimes":["nvidia"]})"));
  EXPECT_FALSE(info_lists_nvidia_runtime(R"([])"));
  EXPECT_FALSE(info_lists_nvidia_runtime(R"({"Runtimes":{},"Runtimes":{"nvidia":{}}})"));
  EXPECT_FALSE(info_lists_nvidia_runtime("{"));
}

TEST(HardwareLending, ChoicePerOffer) {
  const LendableHardware all{true, true, true};
  const struct {
    std::string name;
    HardwareOffer offer;
    LendableHardware host;
    WorkloadKind kind;
    // The order is shared memory size, NVIDIA, render nodes, KVM. An offer for NVIDIA on a host
    // that has only render nodes lends nothing, with no fallback to them. A service gets an empty
    // result even when its offer sets 1024, so the size is dropped along with the devices.
    LentHardware lent;
  } cases[] = {
      {"auto lends all", {}, all, WorkloadKind::kDesk, {std::nullopt, true, true, true}},
      {"none lends no gpu",
       {GpuOffer::kNone, KvmOffer::kAuto, {}},
       all,
       WorkloadKind::kDesk,
       {std::nullopt, false, false, true}},
      {"nvidia only",
       {GpuOffer::kNvidia, KvmOffer::kAuto, {}},
       all,
       WorkloadKind::kDesk,
       {std::nullopt, true, false, true}},
      {"intel only",
       {GpuOffer::kIntel, KvmOffer::kAuto, {}},
       all,
       WorkloadKind::kDesk,
       {std::nullopt, false, true, true}},
      {"nvidia asked, runtime missing",
       {GpuOffer::kNvidia, KvmOffer::kAuto, {}},
       {false, true, false},
       WorkloadKind::kDesk,
       {}},
      {"kvm none",
       {GpuOffer::kAuto, KvmOffer::kNone, 1024},
       all,
       WorkloadKind::kDesk,
       {1024, true, true, false}},
      {"service gets nothing", {GpuOffer::kAuto, KvmOffer::kAuto, 1024}, all, WorkloadKind::kService, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_lent_hardware(c.offer, c.host, c.kind), c.lent);
  }
}

TEST(HostConfiguration, HardwareAndHardening) {
  const HostConfig everything = hardware_host_config({2048, true, true, true});
  EXPECT_EQ(everything.shm_size, 2048);
  // The render nodes and KVM are passed as device paths, while NVIDIA is asked for through its own
  // flag and adds no path here.
  EXPECT_EQ(everything.devices, (std::vector<std::string>{"/dev/dri", "/dev/kvm"}));
  EXPECT_TRUE(everything.nvidia_gpus);
  EXPECT_EQ(everything.extra_hosts, (std::vector<std::string>{"host.docker.internal:host-gateway"}));

  const HostConfig nothing = hardware_host_config({});
  // The host alias is present even when no hardware is lent; all other fields keep their defaults.
  EXPECT_EQ(nothing, (HostConfig{.extra_hosts = {"host.docker.internal:host-gateway"}}));

  HostConfig config = nothing;
  config.cap_drop = {"NET_RAW"};
  config.security_opt = {"no-new-privileges:true", "seccomp=unconfined"};
  config.sysctls = std::map<std::string, std::string>{{"net.ipv4.ip_forward", "1"}, {"kernel.x", "2"}};
  harden_host_config(config);
  // The second call checks that hardening is idempotent: the entries already in cap_drop and
  // security_opt are not added again. A forwarding sysctl of "1" is overwritten with "0", while
  // the unrelated "kernel.x" and the seccomp option are kept.
  harden_host_config(config);
  EXPECT_EQ(config.cap_drop, (std::vector<std::string>{"NET_RAW"}));
  EXPECT_EQ(config.security_opt, (std::vector<std::string>{"no-new-privileges:true", "seccomp=unconfined"}));
  EXPECT_EQ(config.sysctls,
            (std::map<std::string, std::string>{{"kernel.x", "2"}, {"net.ipv4.ip_forward", "0"}}));
}

TEST(HostConfiguration, RuntimeVolumeForADesk) {
  using Answer = std::expected<std::optional<RuntimeMount>, std::string>;
  // There are three outcomes: a mount, an empty value that lets the desk go ahead without the
  // volume, and an error that holds the desk back for a later pass.
  EXPECT_EQ(runtime_for_desk(RuntimeFillState::Filled{"velkor-runtime-1", "1.2.3"}),
            Answer(RuntimeMount{"velkor-runtime-1", "1.2.3"}));
  EXPECT_EQ(runtime_for_desk(RuntimeFillState{}), Answer(std::nullopt));
  // A failed fill does not hold the desk back: it gets the same answer as a state with no fill.
  EXPECT_EQ(runtime_for_desk(RuntimeFillState::FillFailed{"1", FillFailure::kImageUnavailable}),
            Answer(std::nullopt));
  for (const RuntimeFillState& fill :
       {RuntimeFillState(RuntimeFillState::Filling{"1"}), RuntimeFillState(RuntimeFillState::Lost{"1"})}) {
    const auto refused = runtime_for_desk(fill);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        "this Compute's runtime volume is still being filled; the desk is created with it on a later pass");
  }

  RuntimeContractEntry entry;
  entry.data_volume = "/data";
  entry.agent_volume = "/agent";
  // The flag adds /opt/velkor to the entry's own volume paths. An entry without volumes and with
  // the flag off reserves nothing, so unset paths leave no empty string in the set.
  EXPECT_EQ(reserved_mount_paths(entry, true), (std::set<std::string>{"/agent", "/data", "/opt/velkor"}));
  EXPECT_EQ(reserved_mount_paths(RuntimeContractEntry{}, false), std::set<std::string>{});
}

TEST(PortSlices, HeldSlicesOfThePool) {
  // The pool has 3000 ports, which makes 187 whole slices of 16 and leaves 26992 to 26999 in no
  // slice.
  const PortPool pool{24000, 26999};
  const std::vector<std::vector<std::string>> containers = {
      {"24017", "24018"},  // slice 1
      {"26995"},           // past the last whole slice
      {"+24001"},          // slice 0
      {"24a01", "", "-24000", "65536", "23999"},
      {"26991", "24017"},  // slice 186, and slice 1 again
  };
  // A port's slice is its offset divided by 16: 24017 gives 17 / 16 = 1 and 26991 gives 2991 / 16
  // = 186. Text that is not a port, or is one outside the pool, is skipped without an error, and
  // the result is sorted without duplicates.
  EXPECT_EQ(claimed_slices(containers, pool), (std::vector<std::size_t>{0, 1, 186}));
  EXPECT_EQ(claimed_slices({}, pool), std::vector<std::size_t>{});
  EXPECT_EQ(slice_ports(pool, 1), (UdpSlice{24016, 24031}));
  // 24000 + 186 * 16 = 26976, and the last port is 15 higher.
  EXPECT_EQ(slice_ports(pool, 186), (UdpSlice{26976, 26991}));
  EXPECT_EQ(port_range_text(24000, 24000), "24000");
  EXPECT_EQ(port_range_text(24000, 24015), "24000-24015");
}

TEST(PortSlices, UdpBindingsAndServicePorts) {
  std::vector<PortBinding> bindings;
  insert_udp_binding(bindings, 24000);
  // Inserting the same port again leaves one binding.
  insert_udp_binding(bindings, 24000);
  EXPECT_EQ(bindings, (std::vector<PortBinding>{{"24000/udp", 24000}}));
  const std::vector<HostPort> ports = {{8080, PortProtocol::kTcp}, {5353, PortProtocol::kUdp}};
  // Both lists keep the order of the input, and each port is bound to the same number on the host.
  EXPECT_EQ(service_port_bindings(ports), (std::vector<PortBinding>{{"8080/tcp", 8080}, {"5353/udp", 5353}}));
  EXPECT_EQ(service_exposed_ports(ports), (std::vector<std::string>{"8080/tcp", "5353/udp"}));
}

}  // namespace
}  // namespace velkor::compute_core::container
