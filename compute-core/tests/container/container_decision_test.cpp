// The pure steps of the container decision: reading an inspection answer, the shape descriptions on
// both sides, the label test, staleness of a decision and the checks of a stopped desk.
#include "container/container_decision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A healthy, running service container that the tests copy and alter. It includes shapes the
// parser has to accept: a port bound to an empty list, another bound to null, a null network, a
// repeated environment variable and an unknown top-level key. In a json initializer, a braced list
// made up of pairs that start with a string becomes an object, so an array of objects needs one
// more pair of braces.
json inspect_answer() {
  return {
      {"Id", "c0ffee"},
      {"Name", "/velkor-instance-7c1"},
      {"Created", "2026-01-01T00:00:00.5Z"},
      {"Image", "sha256:" + std::string(64, 'a')},
      {"Config",
       {{"Image", "registry.test/team/db:7@sha256:" + std::string(64, 'b')},
        {"Labels",
         {{"velkor.managed", "true"},
          {"velkor.instance_id", "7c1"},
          {"velkor.compute_id", "comp1"},
          {"velkor.kind", "service"},
          {"velkor.slug", "db"},
          {"velkor.env_revision", "r1"}}},
        {"Env", {"PATH=/bin", "NAT_1TO1_IPS=192.0.2.7", "NAT_1TO1_IPS=192.0.2.8"}}}},
      {"State", {{"Running", true}, {"Status", "running"}, {"Health", {{"Status", "healthy"}}}}},
      {"HostConfig",
       {{"CapDrop", {"cap_net_raw"}},
        {"SecurityOpt", {"no-new-privileges"}},
        {"Sysctls", {{"net.ipv4.ip_forward", "0"}}},
        {"PortBindings",
         {{"80/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "80"}}}},
          {"443/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "443"}}}},
          {"53/udp", json::array()},
          {"54/udp", nullptr}}},
        {"Mounts", {{{"Type", "volume"}, {"Source", "velkor-data-comp1-db"}, {"Target", "/data"}}}},
        {"Devices", {{{"PathOnHost", "/dev/kvm"}, {"PathInContainer", "/dev/kvm"}}}},
        {"DeviceRequests", {{{"Driver", "nvidia"}, {"Count", -1}}}},
        {"ShmSize", 67108864}}},
      {"NetworkSettings", {{"Networks", {{"velkor-ws-w1", {{"NetworkID", "net-ws"}}}, {"bridge", nullptr}}}}},
      {"Unread", {{"Whatever", 1}}},
  };
}

// A parse failure is recorded without ending the test, and the empty container returned in its
// place lets the caller carry on without reading a missing value.
InspectedInstanceContainer parsed(const json& answer) {
  auto container = parse_container_inspect(answer.dump());
  EXPECT_TRUE(container) << container.error();
  return container.value_or(InspectedInstanceContainer{});
}

// The contract that inspect_answer satisfies except for the environment revision: r2 here, r1 on
// the container's label. The attachment matters too, because describe_container leaves out
// "hardened" when the entry has none.
RuntimeContractEntry service_entry() {
  RuntimeContractEntry entry;
  entry.instance_id = "7c1";
  entry.kind = WorkloadKind::kService;
  entry.slug = "db";
  entry.env_revision = "r2";
  entry.host_ports = {{80, PortProtocol::kTcp}, {443, PortProtocol::kTcp}};
  entry.hardened = true;
  entry.attach = {"other"};
  entry.data_volume = "/data";
  entry.workload = WorkloadSpawn{"registry.test/team/db:7", std::nullopt};
  return entry;
}

TEST(ContainerInspection, ReadsTheFieldsItNeeds) {
  const auto container = parsed(inspect_answer());
  EXPECT_EQ(container.id, "c0ffee");
  ASSERT_TRUE(container.state);
  EXPECT_TRUE(container.state->running);
  EXPECT_EQ(container.state->health, "healthy");
  ASSERT_TRUE(container.host_config);
  // An empty binding list stays in the map as a port without host ports. For a bound port the host
  // address is dropped and the host port stays text.
  EXPECT_EQ(container.host_config->port_bindings.at("53/udp"), std::vector<std::string>{});
  EXPECT_EQ(container.host_config->port_bindings.at("80/tcp"), std::vector<std::string>{"80"});
  // A null network entry is kept under its name with an empty id.
  EXPECT_EQ(container.networks,
            (std::map<std::string, std::string>{{"bridge", ""}, {"velkor-ws-w1", "net-ws"}}));
  const auto view = container.provenance_view();
  EXPECT_EQ(view.state_status, "running");
  EXPECT_EQ(view.labels->at("velkor.kind"), "service");

  // An answer with nothing but an id is valid. Without a Config there are no labels, and labels()
  // says so with a null pointer, which check_container_labels accepts as "not ours".
  const auto bare = parsed({{"Id", "x"}});
  EXPECT_FALSE(bare.config);
  EXPECT_EQ(bare.labels(), nullptr);
}

// A field of the wrong type has to fail the whole answer instead of being read as absent, even
// where null or absence would be accepted.
TEST(ContainerInspection, RefusesMalformedAnswers) {
  // Changes a fresh copy of the good answer, so each case built with it has a single defect and a
  // refusal can be put down to that defect.
  const auto with = [](std::function<void(json&)> change) {
    json answer = inspect_answer();
    change(answer);
    return answer.dump();
  };
  // A plain nlohmann parse accepts a repeated key, so refusing one takes a check by the parser
  // under test. The oversized body is valid JSON and exceeds the limit by the nine characters
  // around its id, which leaves size as the reason to refuse it.
  const struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"repeated key", R"({"Id":"a","Id":"b"})"},
      {"running as text", with([](json& a) { a["State"]["Running"] = "true"; })},
      {"label of a number", with([](json& a) { a["Config"]["Labels"]["velkor.kind"] = 1; })},
      {"env of a map", with([](json& a) { a["Config"]["Env"] = json::object(); })},
      {"bindings of a map",
       with([](json& a) { a["HostConfig"]["PortBindings"]["80/tcp"] = json::object(); })},
      {"host port of a number",
       with([](json& a) { a["HostConfig"]["PortBindings"]["80/tcp"][0]["HostPort"] = 80; })},
      {"shm size with a fraction", with([](json& a) { a["HostConfig"]["ShmSize"] = 1.5; })},
      {"network id of a number", with([](json& a) {
         // The same entry is null in the good answer and accepted there; an object whose id is a
         // number is not.
         a["NetworkSettings"]["Networks"]["bridge"] = {{"NetworkID", 1}};
       })},
      {"too large", "{\"Id\":\"" + std::string(kMaxInspectBytes, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto container = parse_container_inspect(c.body);
    ASSERT_FALSE(container);
    // The error must not quote the body. The oversized answer is the case that contains this run
    // of letters, so it is the one that puts the check to work.
    EXPECT_EQ(container.error().find("xxxx"), std::string::npos);
  }
}

// A description is a head, an environment part and a tail joined together. The contract side is
// built from the entry, the container side from the inspection, and both must use the same wording
// for a comparison to mean anything.
TEST(ShapeDescription, BothSides) {
  const auto entry = service_entry();
  // 443/tcp comes before 80/tcp, which is text order and not the order of the entry. A fixed order
  // keeps equal port sets from looking different.
  EXPECT_EQ(describe_contract_entry(entry, "registry.test/team/db:7"),
            "registry.test/team/db:7 kind=service network slug=db env=r2 host_ports=443/tcp,80/tcp hardened "
            "volume=/data");

  const auto container = parsed(inspect_answer());
  // The last argument says whether the container is attached to its network, and yields the word
  // "network" in the head. The image's digest does not appear in the head, and the two udp ports
  // without host ports do not appear in the tail.
  const auto shape = describe_container(container, entry, "comp1", true);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->head, "registry.test/team/db:7 kind=service network slug=db");
  // The revision comes from the container's label, so it differs from the contract's r2 although
  // head and tail agree.
  EXPECT_EQ(shape->env, " env=r1");
  EXPECT_EQ(shape->tail, " host_ports=443/tcp,80/tcp hardened volume=/data");
  // This equality is the condition under which running_description reports the contract's text for
  // a running container.
  EXPECT_EQ(shape->tail, describe_contract_tail(entry));

  // Each tail part needs what it names.
  const struct {
    std::string name;
    // A case may alter the container's answer, the contract entry or both, since a tail part can
    // depend on either side.
    std::function<void(json&, RuntimeContractEntry&)> change;
    std::string tail;
    // The defaults describe the unaltered container, so a case names these two fields when its
    // change reaches the head.
    bool attached = true;
    std::string head = "registry.test/team/db:7 kind=service network slug=db";
  } cases[] = {
      {"another data volume path", [](json&, RuntimeContractEntry& e) { e.data_volume = "/other"; },
       " host_ports=443/tcp,80/tcp hardened"},
      {"another compute's data volume",
       [](json& a, RuntimeContractEntry&) {
         // The volume's name carries the compute id. With comp2 in the name and comp1 asking, the
         // volume part disappears although the mount path still matches.
         a["HostConfig"]["Mounts"][0]["Source"] = "velkor-data-comp2-db";
       },
       " host_ports=443/tcp,80/tcp hardened"},
      {"forwarding on",
       [](json& a, RuntimeContractEntry&) { a["HostConfig"]["Sysctls"]["net.ipv4.ip_forward"] = "1"; },
       " host_ports=443/tcp,80/tcp volume=/data"},
      {"not hardened without attachments", [](json&, RuntimeContractEntry& e) { e.attach.clear(); },
       " host_ports=443/tcp,80/tcp volume=/data"},
      {"a desk has no host ports",
       [](json& a, RuntimeContractEntry&) { a["Config"]["Labels"]["velkor.kind"] = "desk"; },
       " hardened volume=/data", true, "registry.test/team/db:7 network slug=db"},
      {"no bindings at all",
       [](json& a, RuntimeContractEntry&) { a["HostConfig"]["PortBindings"] = json::object(); },
       " hardened volume=/data"},
      {"no host configuration", [](json& a, RuntimeContractEntry&) { a.erase("HostConfig"); }, ""},
      {"detached", [](json&, RuntimeContractEntry&) {}, " host_ports=443/tcp,80/tcp hardened volume=/data",
       false, "registry.test/team/db:7 kind=service slug=db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answer and entry are copied anew for each case, so changes do not add up.
    json answer = inspect_answer();
    RuntimeContractEntry changed = entry;
    c.change(answer, changed);
    const auto described = describe_container(parsed(answer), changed, "comp1", c.attached);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->tail, c.tail);
    EXPECT_EQ(described->head, c.head);
  }

  // No env revision in the contract: no env part; none in the container: the contract's own.
  RuntimeContractEntry no_env = entry;
  no_env.env_revision.reset();
  // The container still has its r1 label here; without a revision in the contract there is nothing
  // to compare it with.
  EXPECT_EQ(describe_container(container, no_env, "comp1", true)->env, "");
  json unlabelled = inspect_answer();
  unlabelled["Config"]["Labels"].erase("velkor.env_revision");
  // The part then agrees with the contract's instead of showing a difference that the container
  // gives no evidence for.
  EXPECT_EQ(describe_container(parsed(unlabelled), entry, "comp1", true)->env, " env=r2");

  json no_image = inspect_answer();
  no_image["Config"].erase("Image");
  // Without an image there is no head and hence no description at all, whereas a missing
  // HostConfig above just empties the tail.
  EXPECT_FALSE(describe_container(parsed(no_image), entry, "comp1", true));
}

TEST(ShapeDescription, RunningContainerReportsTheContractWhenTailsAgree) {
  const ShapeDescription container{"old:1 network", " env=r1", " volume=/data"};
  const std::string contract = "new:2 network env=r2 volume=/data";
  // Image and revision differ (old:1 with r1 against new:2 with r2), yet the contract's text is
  // reported, because the tails decide.
  EXPECT_EQ(running_description(container, contract, " volume=/data", ProvenanceMark::kNone), contract);
  // With a different tail the container's own three parts are joined, so the difference becomes
  // visible to whoever compares the texts.
  EXPECT_EQ(running_description(container, contract, " volume=/other", ProvenanceMark::kNone),
            "old:1 network env=r1 volume=/data");
  // The provenance mark is appended to whichever text was chosen.
  EXPECT_EQ(running_description(container, contract, " volume=/data", ProvenanceMark::kHeld),
            contract + " provenance=held");
  // Without a contract text the container speaks for itself, even though the tails agree.
  EXPECT_EQ(running_description(container, std::nullopt, " volume=/data", ProvenanceMark::kLeftover),
            "old:1 network env=r1 volume=/data provenance=leftover");
  // A container that could not be described gives no text, not even a bare mark.
  EXPECT_EQ(running_description(std::nullopt, contract, "", ProvenanceMark::kHeld), std::nullopt);
}

// The arguments after the instance id are the shared network's name and id, then the id of the
// instance's own network; an absent id means that network is not known.
TEST(ShapeDescription, NetworkAttachment) {
  const auto container = parsed(inspect_answer());
  EXPECT_TRUE(network_attached(container, "7c1", "velkor-ws-w1", "net-ws", std::nullopt));
  // The name alone is not enough: a network that was removed and created again under the same name
  // has another id.
  EXPECT_FALSE(network_attached(container, "7c1", "velkor-ws-w1", "net-other", std::nullopt));
  EXPECT_FALSE(network_attached(container, "7c1", "velkor-ws-w1", std::nullopt, std::nullopt));
  json isolated = inspect_answer();
  // Replaces the whole network map, so the shared network is gone and the instance's own network
  // is the one that can count.
  isolated["NetworkSettings"]["Networks"] = {{"velkor-inst-7c1", {{"NetworkID", "net-own"}}}};
  EXPECT_TRUE(network_attached(parsed(isolated), "7c1", "velkor-ws-w1", "net-ws", "net-own"));
  // The container's network is unchanged from the line before; without a known id to compare it
  // with, it does not count.
  EXPECT_FALSE(network_attached(parsed(isolated), "7c1", "velkor-ws-w1", "net-ws", std::nullopt));
}

// The text up to the first space is the head. The remaining words are compared as a set, so their
// order and repetition do not matter.
TEST(ShapeText, HeadAndWords) {
  EXPECT_EQ(parse_shape_text("image:1"), (ShapeText{"image:1", {}}));
  EXPECT_EQ(parse_shape_text("image:1 b a a"), (ShapeText{"image:1", {"a", "b"}}));
  // The double space and the trailing space each produce an empty word, and the two collapse into
  // one.
  EXPECT_EQ(parse_shape_text("image:1 a  b "), (ShapeText{"image:1", {"", "a", "b"}}));
  EXPECT_EQ(parse_shape_text(""), (ShapeText{"", {}}));
  // An empty word counts as a word: {a, b} differs from {"", a, b}.
  EXPECT_NE(parse_shape_text("i a b"), parse_shape_text("i a  b"));
}

TEST(ContainerLabels, OwnershipNeedsAllThree) {
  const std::map<std::string, std::string> own = {
      {"velkor.managed", "true"}, {"velkor.compute_id", "comp1"}, {"velkor.instance_id", "7c1"}};
  EXPECT_TRUE(check_container_labels(&own, "comp1", "7c1"));
  EXPECT_FALSE(check_container_labels(&own, "comp2", "7c1"));
  EXPECT_FALSE(check_container_labels(&own, "comp1", "7c2"));
  EXPECT_FALSE(check_container_labels(nullptr, "comp1", "7c1"));
  // The managed label must be exactly "true": other capitals, a number, an empty value or a
  // trailing space all fail.
  for (const std::string managed : {"True", "1", "", "true "}) {
    auto labels = own;
    labels["velkor.managed"] = managed;
    EXPECT_FALSE(check_container_labels(&labels, "comp1", "7c1")) << managed;
  }
  // A missing label fails just like a wrong one.
  auto missing = own;
  missing.erase("velkor.compute_id");
  EXPECT_FALSE(check_container_labels(&missing, "comp1", "7c1"));
}

TEST(DecisionOutOfDate, PerObservation) {
  const auto entry = service_entry();
  // Built from the entry itself, so the cases state their agreement or difference relative to the
  // real contract text and survive a change of its wording.
  const std::string contract = describe_contract_entry(entry, entry.workload->oci_reference);
  using O = InstanceObservation;
  using V = StoppedVerdict;
  const struct {
    // A "provenance=held" word outranks everything else, even a rebuild verdict together with a
    // true last flag. A leftover mark works the other way and makes a kept container out of date.
    // For a stopped container that is to be kept, the last flag alone turns the answer to true.
    std::string name;
    InstanceObservation observation;
    bool out_of_date;
  } cases[] = {
      {"no container", O::Absent{}, true},
      {"unavailable", O::Unavailable{}, true},
      {"blocked", O::Blocked{}, true},
      {"running as contracted", O::Running{contract}, false},
      {"running otherwise", O::Running{contract + " x"}, true},
      {"running without description", O::Running{}, true},
      {"unhealthy as contracted", O::Unhealthy{contract}, false},
      {"held is never acted on", O::Running{"other provenance=held"}, false},
      {"held stopped with rebuild", O::Stopped{V::Rebuild{"r"}, "x provenance=held", true}, false},
      {"stopped rebuild", O::Stopped{V::Rebuild{"r"}, contract, false}, true},
      {"stopped never enrolled", O::Stopped{V::Keep{}, contract, true}, true},
      {"stopped keep", O::Stopped{V::Keep{}, contract, false}, false},
      {"stopped awaiting a device", O::Stopped{V::AwaitDevice{"/dev/kvm"}, contract, false}, false},
      {"leftover", O::Stopped{V::Keep{}, contract + " provenance=leftover", false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_out_of_date(c.observation, entry), c.out_of_date);
  }
  RuntimeContractEntry host_access;
  // A default entry has no workload, so even an absent container, which is out of date for the
  // service entry, leaves nothing to decide.
  EXPECT_FALSE(decision_out_of_date(O::Absent{}, host_access));
}

TEST(StoppedDesk, HardwareAndSettingsChecks) {
  using V = StoppedVerdict;
  // Dereferences without a check, so the literals given to it must be valid addresses.
  const auto ip = [](std::string_view text) { return *parse_ip_address(text); };
  // The flags stand for the NVIDIA runtime, the DRI render node and KVM, in that order;
  // HeldSettings begins with the same three.
  const LendableHardware all{true, true, true};
  const AdvertiseSetting automatic{};
  const struct {
    std::string name;
    // An offer can clash in two directions: it withholds a device the container holds, or it names
    // a GPU the container lacks and the host could lend. The automatic offer does not add devices:
    // with nothing held and everything lendable the answer is still to keep.
    HardwareOffer offer;
    AdvertiseSetting advertise;
    // After the three device flags come the shared memory size and the advertised address. An
    // empty size means the default, which is why an offer of 512 against it is a difference.
    HeldSettings held;
    // A device that is held but can no longer be lent yields a MissingDevice and not a verdict;
    // missing_device_verdict then weighs how long it has been gone. With all three gone, the
    // render node is reported first.
    LendableHardware host;
    // Reasons are compared word for word, and where two settings clash at once the expected text
    // fixes which is named: the GPU before KVM.
    SettingsCheck check;
  } cases[] = {
      {"nothing differs", {}, automatic, {true, true, true, {}, {}}, all, StoppedVerdict(V::Keep{})},
      {"gpu none and kvm none: the gpu text wins",
       {GpuOffer::kNone, KvmOffer::kNone, {}},
       automatic,
       {false, true, true, {}, {}},
       all,
       StoppedVerdict(V::Rebuild{"--container-gpu none withholds a device it holds"})},
      {"nvidia offer holding dri",
       {GpuOffer::kNvidia, KvmOffer::kAuto, {}},
       automatic,
       {true, true, false, {}, {}},
       all,
       StoppedVerdict(V::Rebuild{"--container-gpu nvidia withholds a device it holds"})},
      {"intel offer holding nvidia",
       {GpuOffer::kIntel, KvmOffer::kAuto, {}},
       automatic,
       {true, true, false, {}, {}},
       all,
       StoppedVerdict(V::Rebuild{"--container-gpu intel withholds a device it holds"})},
      {"kvm none",
       {GpuOffer::kAuto, KvmOffer::kNone, {}},
       automatic,
       {false, false, true, {}, {}},
       all,
       StoppedVerdict(V::Rebuild{"--container-kvm none withholds a device it holds"})},
      {"shm against the default",
       {GpuOffer::kAuto, KvmOffer::kAuto, 512},
       automatic,
       {},
       all,
       StoppedVerdict(V::Rebuild{"--container-shm-size is 512 bytes, it has the default"})},
      {"shm differs",
       {GpuOffer::kAuto, KvmOffer::kAuto, 512},
       automatic,
       {false, false, false, 1024, {}},
       all,
       StoppedVerdict(V::Rebuild{"--container-shm-size is 512 bytes, it has 1024"})},
      {"advertise none",
       {},
       {AdvertiseSetting::Kind::kNone, {}},
       {false, false, false, {}, ip("192.0.2.7")},
       all,
       StoppedVerdict(V::Rebuild{"--container-advertise-ip none, it advertises an address"})},
      {"advertise another address",
       {},
       {AdvertiseSetting::Kind::kAddress, ip("192.0.2.8")},
       {false, false, false, {}, ip("192.0.2.7")},
       all,
       StoppedVerdict(V::Rebuild{"--container-advertise-ip 192.0.2.8, it advertises 192.0.2.7"})},
      {"advertise an address it lacks",
       {},
       {AdvertiseSetting::Kind::kAddress, ip("::1")},
       {},
       all,
       StoppedVerdict(V::Rebuild{"--container-advertise-ip ::1, it advertises none"})},
      {"lendable nvidia not lent",
       {GpuOffer::kNvidia, KvmOffer::kAuto, {}},
       automatic,
       {},
       all,
       StoppedVerdict(V::Rebuild{"--container-gpu nvidia grants a GPU it lacks and this host can lend"})},
      {"lendable dri not lent",
       {GpuOffer::kIntel, KvmOffer::kAuto, {}},
       automatic,
       {},
       all,
       StoppedVerdict(V::Rebuild{"--container-gpu intel grants a GPU it lacks and this host can lend"})},
      {"auto lends nothing new", {}, automatic, {}, all, StoppedVerdict(V::Keep{})},
      {"dri gone first",
       {},
       automatic,
       {true, true, true, {}, {}},
       LendableHardware{false, false, false},
       MissingDevice{"/dev/dri (no render node)"}},
      {"kvm gone",
       {},
       automatic,
       {false, false, true, {}, {}},
       LendableHardware{true, true, false},
       MissingDevice{"/dev/kvm"}},
      {"nvidia runtime gone",
       {},
       automatic,
       {true, false, false, {}, {}},
       LendableHardware{false, true, true},
       MissingDevice{"the NVIDIA runtime"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_stopped_desk(c.offer, c.advertise, c.held, c.host), c.check);
  }
}

TEST(StoppedDesk, HeldSettingsFromTheContainer) {
  const auto held = held_settings(parsed(inspect_answer()));
  // NVIDIA comes from the device request and KVM from the device list, while no render node is
  // listed. Of the two address variables, the first one supplies the value.
  EXPECT_EQ(held, (HeldSettings{true, false, true, 67108864, parse_ip_address("192.0.2.7")}));
  json two = inspect_answer();
  // The first variable holds two addresses, which do not amount to a single advertised one, and
  // the later variable is not used in its place.
  two["Config"]["Env"] = {"NAT_1TO1_IPS=192.0.2.7,192.0.2.8", "NAT_1TO1_IPS=192.0.2.9"};
  // A size of 0 reads as no explicit size, the same as the default.
  two["HostConfig"]["ShmSize"] = 0;
  const auto listed = held_settings(parsed(two));
  EXPECT_EQ(listed.advertised, std::nullopt);
  EXPECT_EQ(listed.shm_size, std::nullopt);
}

TEST(StoppedDesk, MissingDeviceClock) {
  // Fixed points in time stand in for the clock, so the test neither sleeps nor depends on when it
  // runs.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const MissingDevice kvm{"/dev/kvm"};
  // The second argument is when the device was first missed, the third is now.
  EXPECT_EQ(missing_device_verdict(kvm, start, start),
            StoppedVerdict(StoppedVerdict::AwaitDevice{"/dev/kvm"}));
  // At 59.999 s the container still waits; at 61 s it is to be rebuilt, with the elapsed whole
  // seconds in the reason.
  EXPECT_EQ(missing_device_verdict(kvm, start, start + seconds(59) + std::chrono::milliseconds(999)),
            StoppedVerdict(StoppedVerdict::AwaitDevice{"/dev/kvm"}));
  EXPECT_EQ(missing_device_verdict(kvm, start, start + seconds(61)),
            StoppedVerdict(StoppedVerdict::Rebuild{"/dev/kvm has been missing on this host for 61s"}));
  // A first miss that lies after now gives a negative duration, which has to count as still
  // waiting.
  EXPECT_EQ(missing_device_verdict(kvm, start + seconds(5), start),
            StoppedVerdict(StoppedVerdict::AwaitDevice{"/dev/kvm"}));
}

}  // namespace
}  // namespace velkor::compute_core::container
