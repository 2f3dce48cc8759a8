// The create request of a workload container: the body as the engine receives it (labels, environment
// precedence, ports, network, host configuration), the checks that refuse a spawn, and the names.
#include "container/create_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "container/names.h"
#include "engine/docker_client.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;

// Different fill letters keep the image id and the pulled digest apart, so a swap of the two would
// show in the labels.
const std::string kImageId = "sha256:" + std::string(64, 'a');
const std::string kDigest = "sha256:" + std::string(64, 'b');
// Parentheses are needed: in braces, 64 and 'c' would become a string of two characters.
// Sixty-four hex digits is the form Docker gives the names of anonymous volumes.
const std::string kAnonymous(64, 'c');

// The bytes count up from 0, so the key is the same in each run and a test can compute the
// expected provenance label with it.
docker::ProvenanceKey test_key() {
  docker::ProvenanceKey key;
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The host port is there to be ignored: a desk publishes its UDP slice instead, and the precedence
// test checks that 8080/tcp is absent.
RuntimeContractEntry desk_entry() {
  RuntimeContractEntry entry;
  entry.instance_id = "7c1";
  entry.kind = WorkloadKind::kDesk;
  entry.slug = "alpha";
  entry.env_revision = "r3";
  entry.host_ports = {{8080, PortProtocol::kTcp}};
  entry.workload = WorkloadSpawn{"registry.test/team/desk:1", std::nullopt};
  return entry;
}

RuntimeContractEntry plain_service_entry() {
  RuntimeContractEntry entry;
  entry.instance_id = "svc1";
  entry.kind = WorkloadKind::kService;
  entry.workload = WorkloadSpawn{"registry.test/team/db:7", std::nullopt};
  return entry;
}

struct Built {
  ContainerSpec spec;
  json body;
};

class CreateRequest : public ::testing::Test {
 protected:
  // The result holds pointers to the entry and to the fixture's key, not copies, so the entry must
  // outlive it; pass a named variable, not a temporary. The image reference is the desk's even for
  // a service, which shows that the body takes its image from here and not from the entry's
  // workload.
  CreateInputs inputs(const RuntimeContractEntry& entry) {
    CreateInputs in;
    in.entry = &entry;
    in.compute_id = "comp1";
    in.api_origin = "https://api.test";
    in.image = ImageRecord{"registry.test/team/desk:1", kImageId, std::nullopt};
    in.provenance_key = &key_;
    return in;
  }

  // Runs the two steps of a create: the spec is prepared from the inputs, then rendered for one
  // target that adds the slice, the advertised address and the network. A failed preparation is
  // reported with EXPECT and gives an empty result, because ASSERT cannot be used in a function
  // that returns a value.
  Built build(const CreateInputs& in, std::optional<UdpSlice> slice = std::nullopt,
              std::optional<IpAddress> advertised = std::nullopt) {
    auto spec = prepare_container_spec(in);
    EXPECT_TRUE(spec) << spec.error().detail;
    if (!spec) return {};
    CreateTarget target{in.entry, in.image.reference, slice, advertised, "velkor-ws-w1"};
    return {*spec, json::parse(render_create_body(*spec, target))};
  }

  docker::ProvenanceKey key_ = test_key();
};

std::vector<std::string> env_of(const json& body) {
  return body.at("Env").get<std::vector<std::string>>();
}

TEST_F(CreateRequest, PlainServiceBody) {
  const auto entry = plain_service_entry();
  auto in = inputs(entry);
  // The later A wins, so A=2 comes out once. A value set by the caller also gives way for
  // NVIDIA_VISIBLE_DEVICES: all becomes void.
  in.extra_env = {{"A", "1"}, {"A", "2"}, {"NVIDIA_VISIBLE_DEVICES", "all"}};
  const auto [spec, body] = build(in);

  EXPECT_EQ(spec.name, "velkor-instance-svc1");
  // Computed with the production function, so this test pins which values go into the label, not
  // how they are combined.
  const std::string provenance = docker::provenance_label_value(key_, "velkor-instance-svc1", kImageId, "");
  EXPECT_EQ(body.at("Labels"), (json{{"velkor.managed", "true"},
                                     {"velkor.instance_id", "svc1"},
                                     {"velkor.compute_id", "comp1"},
                                     {"velkor.kind", "service"},
                                     {"velkor.expected_image", kImageId},
                                     {"velkor.pulled_digest", ""},
                                     {"velkor.provenance", provenance},
                                     {"velkor.disk_policy", "none"}}));
  EXPECT_EQ(provenance.size(), 67u);
  EXPECT_EQ(env_of(body), (std::vector<std::string>{"A=2", "NVIDIA_VISIBLE_DEVICES=void"}));
  EXPECT_FALSE(body.contains("Hostname"));
  EXPECT_FALSE(body.contains("ExposedPorts"));
  EXPECT_EQ(body.at("Image"), "registry.test/team/desk:1");
  EXPECT_EQ(body.at("HostConfig"), (json{{"ExtraHosts", {"host.docker.internal:host-gateway"}}}));
  EXPECT_EQ(body.at("NetworkingConfig"), (json{{"EndpointsConfig", {{"velkor-ws-w1", json::object()}}}}));
  // Exactly these members: the image's own command, user, health check and the like apply.
  std::vector<std::string> members;
  // nlohmann::json keeps object keys sorted, so the names come out in alphabetical order and the
  // list can be compared without sorting.
  for (const auto& [key, value] : body.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"Env", "HostConfig", "Image", "Labels", "NetworkingConfig"}));
}

TEST_F(CreateRequest, DeskEnvironmentPrecedence) {
  const auto entry = desk_entry();
  auto in = inputs(entry);
  // These rank lowest: the origin given here gives way to the platform's own, and SHARED is
  // overridden by launch, which in turn loses to secret. Z and lower have no rival and pass
  // through.
  in.extra_env = {
      {"RUNTIME_API_ORIGIN", "https://evil.test"}, {"SHARED", "extra"}, {"lower", "x"}, {"Z", "z"}};
  in.exchange = CreateExchange{"grant-1",
                               {{"VELKOR_AGENT_TOKEN", "agent"}, {"VELKOR_AGENT_", "bare"}},
                               {{"SHARED", "launch"}, {"ONLY_LAUNCH", "l"}},
                               {{"SHARED", "secret"}}};
  // Only the second of the four values is true, and it brings the nvidia device request and
  // NVIDIA_DRIVER_CAPABILITIES=all. NVIDIA_VISIBLE_DEVICES=void, seen when nothing is lent, is
  // then absent.
  in.lent = {std::nullopt, true, false, false};
  in.image.pulled_digest = kDigest;
  const auto [spec, body] = build(in, UdpSlice{24016, 24031}, parse_ip_address("192.0.2.7"));

  // The whole list is compared, so an extra variable fails the test too. It is in byte order:
  // U_CODE follows UDP_PORT_MIN because the underscore sorts after capital letters, and lower
  // comes last because small letters sort after both.
  EXPECT_EQ(env_of(body), (std::vector<std::string>{
                              "ENABLE_NAT_1TO1=1",
                              "ICE_CANDIDATE_TYPE=srflx",
                              "NAT_1TO1_IPS=192.0.2.7",
                              "NVIDIA_DRIVER_CAPABILITIES=all",
                              "ONLY_LAUNCH=l",
                              "PLATFORM_JWKS_URL=https://api.test/api/signaling/platform-jwks",
                              "RUNTIME_API_ORIGIN=https://api.test",
                              "RUNTIME_BOOTSTRAP_GRANT=grant-1",
                              "RUNTIME_STATE_FILE=/var/lib/velkor/runtime-identity.json",
                              "SHARED=secret",
                              "UDP_PORT_MAX=24031",
                              "UDP_PORT_MIN=24016",
                              "U_CODE=7c1",
                              "VELKOR_AGENT_=bare",
                              "VELKOR_AGENT_TOKEN=agent",
                              "Z=z",
                              "lower=x",
                          }));
  EXPECT_EQ(body.at("Labels").at("velkor.pulled_digest"), kDigest);
  EXPECT_EQ(body.at("Labels").at("velkor.provenance"),
            docker::provenance_label_value(key_, "velkor-instance-7c1", kImageId, kDigest));
  EXPECT_EQ(body.at("Labels").at("velkor.slug"), "alpha");
  EXPECT_EQ(body.at("Labels").at("velkor.env_revision"), "r3");
  EXPECT_EQ(body.at("Labels").at("velkor.kind"), "desk");
  EXPECT_EQ(body.at("Hostname"), "alpha");
  EXPECT_EQ(body.at("NetworkingConfig").at("EndpointsConfig").at("velkor-ws-w1"),
            (json{{"Aliases", {"alpha"}}}));

  // The desk publishes its slice alone, not its host ports.
  const json& bindings = body.at("HostConfig").at("PortBindings");
  // Both ends of the slice are included: 24031 - 24016 + 1 = 16 bindings, and as many exposed
  // ports.
  ASSERT_EQ(bindings.size(), 16u);
  EXPECT_EQ(bindings.at("24016/udp"), (json::array({{{"HostIp", "0.0.0.0"}, {"HostPort", "24016"}}})));
  EXPECT_TRUE(bindings.contains("24031/udp"));
  EXPECT_FALSE(bindings.contains("8080/tcp"));
  EXPECT_EQ(body.at("ExposedPorts").size(), 16u);
  EXPECT_EQ(body.at("ExposedPorts").at("24020/udp"), json::object());
  // A single string in braces is an array of one in nlohmann::json. The desk drops NET_RAW
  // although its entry does not set hardened; the service bodies show it only with hardened set.
  EXPECT_EQ(body.at("HostConfig").at("CapDrop"), (json{"NET_RAW"}));
  EXPECT_EQ(body.at("HostConfig").at("DeviceRequests"),
            (json::array({{{"Driver", "nvidia"}, {"Count", -1}, {"Capabilities", {{"gpu"}}}}})));

  // Another slice on the same spec leaves nothing of the first.
  CreateTarget again{&entry, in.image.reference, UdpSlice{24032, 24047}, std::nullopt, "velkor-ws-w1"};
  const json retry = json::parse(render_create_body(spec, again));
  const auto retry_env = env_of(retry);
  EXPECT_NE(std::ranges::find(retry_env, "UDP_PORT_MIN=24032"), retry_env.end());
  EXPECT_EQ(std::ranges::find(retry_env, "NAT_1TO1_IPS=192.0.2.7"), retry_env.end());
  EXPECT_FALSE(retry.at("HostConfig").at("PortBindings").contains("24016/udp"));
}

TEST_F(CreateRequest, DeskWithoutAddressOrGrant) {
  auto entry = desk_entry();
  // With no slug, no exchange and no advertised address, the variables and the alias that depend
  // on them must be left out, not set to an empty value. The slice is still given, so its ports
  // still appear.
  entry.slug.reset();
  entry.isolated = true;
  const auto in = inputs(entry);
  auto spec = prepare_container_spec(in);
  ASSERT_TRUE(spec);
  const json body =
      json::parse(render_create_body(*spec, {&entry, "ref", UdpSlice{24000, 24015}, std::nullopt,
                                             instance_network_name(entry.instance_id)}));
  const auto env = env_of(body);
  EXPECT_NE(std::ranges::find(env, "UDP_PORT_MIN=24000"), env.end());
  EXPECT_NE(std::ranges::find(env, "NVIDIA_VISIBLE_DEVICES=void"), env.end());
  for (const auto& item : env) {
    EXPECT_FALSE(item.starts_with("ENABLE_NAT_1TO1") || item.starts_with("NAT_1TO1_IPS") ||
                 item.starts_with("ICE_CANDIDATE_TYPE") || item.starts_with("RUNTIME_BOOTSTRAP_GRANT") ||
                 item.starts_with("NVIDIA_DRIVER_CAPABILITIES"))
        << item;
  }
  EXPECT_EQ(body.at("NetworkingConfig"), (json{{"EndpointsConfig", {{"velkor-inst-7c1", json::object()}}}}));
}

TEST_F(CreateRequest, PlatformEnvOutsideItsNamespaceRefusesEveryKind) {
  for (const auto& entry : {desk_entry(), plain_service_entry()}) {
    auto in = inputs(entry);
    // PATH comes before HOME here but the error names HOME first, so the refused names are sorted.
    // VELKOR_AGENT_X is inside the namespace and is not named.
    in.exchange =
        CreateExchange{std::nullopt, {{"VELKOR_AGENT_X", "1"}, {"PATH", "/x"}, {"HOME", "/h"}}, {}, {}};
    const auto spec = prepare_container_spec(in);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(),
              (InstanceError{"the platform sent HOME, PATH, outside its own VELKOR_AGENT_* namespace; "
                             "refusing the spawn rather than letting it overwrite a value this machine "
                             "owns",
                             std::nullopt}));
  }
  EXPECT_TRUE(check_platform_env(std::nullopt));
  EXPECT_TRUE(check_platform_env(CreateExchange{}));
}

TEST_F(CreateRequest, EntryNamesAreCheckedBeforeAnythingIsBuilt) {
  // Pairs on each side of a limit show where it lies: a slug may have 63 characters but not 64, an
  // id 128 but not 129. A dot, dash or underscore is accepted inside a slug, while a leading dot
  // is refused.
  const struct {
    std::string name;
    std::string id;
    std::optional<std::string> slug;
    bool accepted;
  } cases[] = {
      {"uuid", "0b7c6f1e-33a4-4b7e-9a55-2a0f7a4c9d10", "desk-1.a_b", true},
      {"no slug", "a", std::nullopt, true},
      {"slug of 63", "a", std::string(63, 's'), true},
      {"slug of 64", "a", std::string(64, 's'), false},
      {"id of 128", std::string(128, 'i'), std::nullopt, true},
      {"id of 129", std::string(129, 'i'), std::nullopt, false},
      {"path in id", "../x", std::nullopt, false},
      {"query in id", "a?b", std::nullopt, false},
      {"empty id", "", std::nullopt, false},
      {"leading dash", "-a", std::nullopt, false},
      {"slash in slug", "a", "x/y", false},
      {"empty slug", "a", "", false},
      {"space in slug", "a", "x y", false},
      {"leading dot in slug", "a", ".x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeContractEntry entry = plain_service_entry();
    entry.instance_id = c.id;
    entry.slug = c.slug;
    const auto spec = prepare_container_spec(inputs(entry));
    EXPECT_EQ(spec.has_value(), c.accepted);
    if (!spec) {
      EXPECT_EQ(spec.error().reason, RuntimeErrorReason::kCreateRefused);
    }
  }
}

TEST_F(CreateRequest, NoProvenanceKeyHoldsTheCreate) {
  const auto entry = plain_service_entry();
  auto in = inputs(entry);
  // Without the key the provenance label cannot be computed, and the create is refused instead of
  // going out without it.
  in.provenance_key = nullptr;
  EXPECT_FALSE(prepare_container_spec(in));
}

TEST_F(CreateRequest, MountsAndAdoptedLabel) {
  auto entry = desk_entry();
  entry.data_volume = "/data";
  entry.agent_volume = "/agent";
  auto in = inputs(entry);
  in.data_volume_name = "velkor-data-comp1-alpha";
  in.agent_volume_name = "velkor-agent-7c1";
  // One declared volume has an anonymous name of 64 hex digits, the other a name in the
  // velkor-vol- form. Both are mounted, but the adopted label lists only the first.
  in.declared = {{kAnonymous, "/var/lib/db"}, {"velkor-vol-7c1-0123456789ab", "/var/log"}};
  in.runtime = RuntimeMount{"velkor-runtime-9", "9.1.0"};
  const auto [spec, body] = build(in, UdpSlice{24000, 24015});
  // Order is part of the comparison: data, agent, the declared volumes as given, then the runtime
  // volume, the only one with ReadOnly.
  EXPECT_EQ(
      body.at("HostConfig").at("Mounts"),
      (json::array({{{"Type", "volume"}, {"Source", "velkor-data-comp1-alpha"}, {"Target", "/data"}},
                    {{"Type", "volume"}, {"Source", "velkor-agent-7c1"}, {"Target", "/agent"}},
                    {{"Type", "volume"}, {"Source", kAnonymous}, {"Target", "/var/lib/db"}},
                    {{"Type", "volume"}, {"Source", "velkor-vol-7c1-0123456789ab"}, {"Target", "/var/log"}},
                    {{"Type", "volume"},
                     {"Source", "velkor-runtime-9"},
                     {"Target", "/opt/velkor"},
                     {"ReadOnly", true}}})));
  // The first 12 hex digits of SHA-256("/var/lib/db").
  EXPECT_EQ(body.at("Labels").at("velkor.adopted"), "b90499f2a0ee=" + kAnonymous);
  EXPECT_EQ(body.at("Labels").at("velkor.runtime_version"), "9.1.0");
  const auto env = env_of(body);
  EXPECT_NE(std::ranges::find(env, "VELKOR_RUNTIME_VERSION=9.1.0"), env.end());

  // With just the velkor-vol- volume declared there is nothing adopted, so the label is left out,
  // not written empty.
  in.declared = {{"velkor-vol-7c1-0123456789ab", "/var/log"}};
  in.runtime.reset();
  const auto [plain_spec, plain] = build(in, UdpSlice{24000, 24015});
  EXPECT_FALSE(plain.at("Labels").contains("velkor.adopted"));
  EXPECT_FALSE(plain.at("Labels").contains("velkor.runtime_version"));

  // A service is never given the runtime volume or hardware, whatever it is handed.
  const auto service = plain_service_entry();
  auto service_in = inputs(service);
  service_in.runtime = RuntimeMount{"velkor-runtime-9", "9.1.0"};
  // Each value is filled in, so comparing the whole HostConfig with the plain service's shows that
  // none of them adds a member.
  service_in.lent = {4096, true, true, true};
  const auto [service_spec, service_body] = build(service_in);
  EXPECT_EQ(service_body.at("HostConfig"), (json{{"ExtraHosts", {"host.docker.internal:host-gateway"}}}));
}

TEST_F(CreateRequest, ServicePublishesItsHostPorts) {
  auto entry = plain_service_entry();
  // TCP 8080 is listed twice and must give one key with one binding, not two bindings under the
  // key.
  entry.host_ports = {{8080, PortProtocol::kTcp}, {5353, PortProtocol::kUdp}, {8080, PortProtocol::kTcp}};
  entry.hardened = true;
  const auto [spec, body] = build(inputs(entry));
  EXPECT_EQ(body.at("HostConfig").at("PortBindings"),
            (json{{"8080/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "8080"}}}},
                  {"5353/udp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "5353"}}}}}));
  EXPECT_EQ(body.at("ExposedPorts"), (json{{"8080/tcp", json::object()}, {"5353/udp", json::object()}}));
  EXPECT_EQ(body.at("HostConfig").at("CapDrop"), (json{"NET_RAW"}));
  EXPECT_EQ(body.at("HostConfig").at("SecurityOpt"), (json{"no-new-privileges:true"}));
  EXPECT_EQ(body.at("HostConfig").at("Sysctls"), (json{{"net.ipv4.ip_forward", "0"}}));
}

TEST(CreateQuery, NameThenAnEmptyPlatformEncoded) {
  // The platform parameter is sent even though it has no value, so leaving it out would change the
  // request.
  EXPECT_EQ(engine::docker_path({"containers", "create"}, create_query("velkor-instance-7c1")),
            "/containers/create?name=velkor-instance-7c1&platform=");
  // The characters & and = become %26 and %3D, so a name cannot end early or start another query
  // parameter.
  EXPECT_EQ(engine::docker_path({"containers", "create"}, create_query("a&b=c")),
            "/containers/create?name=a%26b%3Dc&platform=");
}

}  // namespace
}  // namespace velkor::compute_core::container
