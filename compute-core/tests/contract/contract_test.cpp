/*
 * Feeds JSON text to read_runtime_contract and compares the structs or the error text that come
 * back. Small helpers wrap one entry into a whole contract, so that a case shows only the members
 * it is about. Single tests cover the empty, the minimal and the full contract; two parameterised
 * suites then take tables of edge cases, one for bodies that must read and one for bodies that
 * must be refused with a given message. Together they fix where null, missing members, unknown
 * members and the array form are allowed.
 */
#include "compute_core/contract/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace velkor::compute_core {
namespace {

using ::testing::HasSubstr;

// A contract around one entry given as JSON text.
std::string with_entry(const std::string& entry) {
  // The entry is pasted in unquoted and unchecked, so it may just as well be an array, a string or
  // broken JSON. It is the first entry, hence the `instances[0]` in the expected messages.
  return R"({"protocolVersion":1,"instances":[)" + entry + "]}";
}

// Gives only the id, the desired state and its revision; every other member of an entry falls back
// to its default.
constexpr const char* kMinimalEntry =
    R"({"instanceId":"i-1","desiredRuntimeState":"started","desiredStateRevision":3})";

TEST(RuntimeContractReader, EmptyContractReadsWithEveryDefault) {
  // The blanks at both ends are deliberate input: they are allowed around the contract, while
  // other trailing text is refused below.
  auto contract = read_runtime_contract(R"( {"protocolVersion":1,"instances":[]} )");
  ASSERT_TRUE(contract) << contract.error().text();
  EXPECT_EQ(*contract, (RuntimeContract{.protocol_version = 1}));
}

TEST(RuntimeContractReader, MinimalEntryIsHostAccessWithDefaults) {
  auto contract = read_runtime_contract(with_entry(kMinimalEntry));
  ASSERT_TRUE(contract) << contract.error().text();
  // Fatal on failure, because the checks below index the first entry.
  ASSERT_EQ(contract->instances.size(), 1u);
  RuntimeContractEntry expected{.instance_id = "i-1",
                                .desired_runtime_state = DesiredRuntimeState::kStarted,
                                .desired_state_revision = 3};
  EXPECT_EQ(contract->instances[0], expected);
  EXPECT_FALSE(contract->instances[0].workload);
}

TEST(RuntimeContractReader, FullContractReadsEveryMember) {
  // Optional members are all set and the lists are not empty, so one that the reader dropped would
  // show in the comparison. The revision is 2^64 - 1, which a detour through a double would round,
  // and 65535 is the highest value of a 16-bit port.
  auto contract = read_runtime_contract(R"({
    "protocolVersion": 1, "registryHost": "registry.example", "diskGuard": true, "diskUsage": true,
    "softwareUpdate": {"requestId": "r-1", "targetVersion": "1.2.3"},
    "instances": [{
      "instanceId": "i-2", "kind": "service", "slug": "web", "ports": [80, 65535],
      "hostPorts": [{"port": 8080, "protocol": "udp"}], "isolated": true, "attach": ["i-9"],
      "hardened": true, "dataVolume": "/data", "agentVolume": "/agent", "envRevision": "e7",
      "desiredRuntimeState": "stopped", "desiredStateRevision": 18446744073709551615,
      "commandId": "c-1", "workload": {"ociReference": "reg/app:1", "digest": "sha256:ab"}
    }]})");
  ASSERT_TRUE(contract) << contract.error().text();
  // Designated initialisers must follow the order of declaration. The array form of an entry takes
  // its values in this same order, 15 in all, so moving a member would also concern the array
  // cases below.
  RuntimeContractEntry entry{.instance_id = "i-2",
                             .kind = WorkloadKind::kService,
                             .slug = "web",
                             .ports = {80, 65535},
                             .host_ports = {{8080, PortProtocol::kUdp}},
                             .isolated = true,
                             .attach = {"i-9"},
                             .hardened = true,
                             .data_volume = "/data",
                             .agent_volume = "/agent",
                             .env_revision = "e7",
                             .desired_runtime_state = DesiredRuntimeState::kStopped,
                             .desired_state_revision = std::numeric_limits<std::uint64_t>::max(),
                             .command_id = "c-1",
                             .workload = WorkloadSpawn{"reg/app:1", "sha256:ab"}};
  RuntimeContract expected{.protocol_version = 1,
                           .registry_host = "registry.example",
                           .instances = {entry},
                           .software_update = SoftwareUpdateRequest{"r-1", "1.2.3"},
                           .disk_guard = true,
                           .disk_usage = true};
  EXPECT_EQ(*contract, expected);
}

// One body that must be read, with its own check of the result. The check runs only after a
// successful read, so it may use the contract without testing for an error.
struct AcceptedCase {
  const char* name;
  // The whole contract, not just the entry; most cases build it with with_entry.
  std::string body;
  // Checked on the one entry (or the contract) read.
  std::function<void(const RuntimeContract&)> check;
  // googletest finds this function by argument-dependent lookup and prints the case by name;
  // without it a failure would show the raw bytes of the struct.
  friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }
};

class RuntimeContractAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(RuntimeContractAccepts, Reads) {
  auto contract = read_runtime_contract(GetParam().body);
  // Stops here on a refusal, as the check would otherwise be handed a contract that does not
  // exist.
  ASSERT_TRUE(contract) << contract.error().text();
  GetParam().check(*contract);
}

// The lambda at the end turns each case's name into part of the test name, so names must be unique
// and made of letters and digits. The cases mark the tolerant side of the reader: null stands for
// none in optional members, unknown members are skipped even when they hold nested values, and two
// entries may share an id. Version 2 is read like version 1, so a caller must look at
// protocol_version itself.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RuntimeContractAccepts,
    ::testing::Values(
        AcceptedCase{"NullSlugIsNone",
                     with_entry(R"({"instanceId":"i","slug":null,"desiredRuntimeState":"started",)"
                                R"("desiredStateRevision":1})"),
                     [](const RuntimeContract& c) { EXPECT_FALSE(c.instances[0].slug); }},
        AcceptedCase{"NullSoftwareUpdateAndRegistryHostAreNone",
                     R"({"protocolVersion":1,"registryHost":null,"instances":[],"softwareUpdate":null})",
                     [](const RuntimeContract& c) {
                       // An explicit null gives the same result as leaving the member out.
                       EXPECT_FALSE(c.software_update);
                       EXPECT_FALSE(c.registry_host);
                     }},
        AcceptedCase{"UnknownMembersSkippedAtEveryLevel",
                     R"({"protocolVersion":1,"extra":{"a":[1,{"b":null}]},"instances":[{"instanceId":"i",)"
                     R"("future":[{"x":1}],"hostPorts":[{"port":1,"protocol":"tcp","note":{"y":[]}}],)"
                     R"("desiredRuntimeState":"started","desiredStateRevision":1,)"
                     R"("workload":{"ociReference":"r","more":[[]]}}]})",
                     [](const RuntimeContract& c) {
                       // The unknown "note" inside the host port is skipped with its nested array,
                       // and the port next to it is still read.
                       EXPECT_EQ(c.instances[0].host_ports, (std::vector<HostPort>{{1, PortProtocol::kTcp}}));
                       // No digest was given, so it is none, while the reference is kept.
                       EXPECT_EQ(c.instances[0].workload, (WorkloadSpawn{"r", std::nullopt}));
                     }},
        AcceptedCase{
            "TwoEntriesWithOneIdAreBothKept",
            R"({"protocolVersion":1,"instances":[)" + std::string(kMinimalEntry) + "," + kMinimalEntry + "]}",
            [](const RuntimeContract& c) { EXPECT_EQ(c.instances.size(), 2u); }},
        AcceptedCase{
            "NegativeZeroIsZero",
            with_entry(R"({"instanceId":"i","desiredRuntimeState":"started","desiredStateRevision":-0})"),
            [](const RuntimeContract& c) { EXPECT_EQ(c.instances[0].desired_state_revision, 0u); }},
        AcceptedCase{"VersionTwoReadsTheCallerRefusesIt", R"({"protocolVersion":2,"instances":[]})",
                     [](const RuntimeContract& c) { EXPECT_EQ(c.protocol_version, 2u); }},
        AcceptedCase{"ArrayFormEntryOfFifteenValues",
                     with_entry(R"(["i","service",null,[],[[443,"tcp"]],false,[],false,null,null,null,)"
                                R"("stopped",4,null,["reg/x",null]])"),
                     [](const RuntimeContract& c) {
                       // Values count by position: kind is the 2nd, host ports the 5th, the
                       // revision the 13th and the workload the 15th. The host port and the
                       // workload inside are written as arrays too, so the array form works at
                       // each level.
                       const auto& e = c.instances[0];
                       EXPECT_EQ(e.kind, WorkloadKind::kService);
                       EXPECT_EQ(e.host_ports, (std::vector<HostPort>{{443, PortProtocol::kTcp}}));
                       EXPECT_EQ(e.desired_state_revision, 4u);
                       EXPECT_EQ(e.workload, (WorkloadSpawn{"reg/x", std::nullopt}));
                     }},
        AcceptedCase{
            "ArrayFormContractTakesDefaultsForTrailingValues", R"([1,null,[]])",
            [](const RuntimeContract& c) { EXPECT_EQ(c, (RuntimeContract{.protocol_version = 1})); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One body that must be refused, with the text that identifies the reason.
struct RefusedCase {
  const char* name;
  std::string body;
  // What the reader's message must say.
  std::string message;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

// Null is refused for members that have a default but are not optional, such as kind, isolated and
// ports: leaving them out is fine, writing null is not.
class RuntimeContractRefuses : public ::testing::TestWithParam<RefusedCase> {};

// A single bad member makes the whole read fail; no contract with the remaining entries comes
// back.
TEST_P(RuntimeContractRefuses, WholeContract) {
  auto contract = read_runtime_contract(GetParam().body);
  // Must be fatal, since error() may only be called on a result that holds no contract.
  ASSERT_FALSE(contract);
  EXPECT_THAT(contract.error().text(), HasSubstr(GetParam().message));
}

// Adds members to an entry that is already complete. The text must not be empty, because the comma
// before it would then make the JSON invalid. A member named here already, such as instanceId,
// would count as a duplicate, so cases about those three write out the entry in full.
std::string entry_with(const std::string& members) {
  return with_entry(R"({"instanceId":"i","desiredRuntimeState":"started","desiredStateRevision":1,)" +
                    members + "}");
}

// Number cases sit just outside the type: 65536 is 2^16 and 4294967296 is 2^32. The revision 1e2
// equals 100, yet is refused because an exponent makes it a floating point number. An array entry
// must have exactly 15 values, so 13 and 16 both fail, even though the two missing ones are
// optional. The contract is laxer: [1,null,[]] is accepted above, but [1,null] stops before the
// required instances. Broken JSON is checked only for naming its line.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RuntimeContractRefuses,
    ::testing::Values(
        RefusedCase{"NullKind", entry_with(R"("kind":null)"),
                    "invalid type: null, expected `desk` or `service`"},
        RefusedCase{"NullIsolated", entry_with(R"("isolated":null)"),
                    "expected a boolean at `instances[0].isolated`"},
        RefusedCase{"NullPorts", entry_with(R"("ports":null)"),
                    "expected a sequence at `instances[0].ports`"},
        RefusedCase{"HostPortAbove16Bits", entry_with(R"("hostPorts":[{"port":65536,"protocol":"tcp"}])"),
                    "invalid value: integer `65536`, expected u16 at `instances[0].hostPorts[0].port`"},
        RefusedCase{"HostPortUnknownProtocol", entry_with(R"("hostPorts":[{"port":1,"protocol":"sctp"}])"),
                    "unknown variant, expected `tcp` or `udp`"},
        RefusedCase{"HostPortWithoutProtocol", entry_with(R"("hostPorts":[{"port":1}])"),
                    "missing field `protocol` at `instances[0].hostPorts[0]`"},
        RefusedCase{
            "NegativeRevision",
            with_entry(R"({"instanceId":"i","desiredRuntimeState":"started","desiredStateRevision":-1})"),
            "invalid value: integer `-1`, expected u64"},
        RefusedCase{
            "FractionalRevision",
            with_entry(R"({"instanceId":"i","desiredRuntimeState":"started","desiredStateRevision":1.5})"),
            "invalid type: floating point, expected u64"},
        RefusedCase{
            "ExponentRevision",
            with_entry(R"({"instanceId":"i","desiredRuntimeState":"started","desiredStateRevision":1e2})"),
            "invalid type: floating point, expected u64"},
        RefusedCase{"VersionOf2To32", R"({"protocolVersion":4294967296,"instances":[]})",
                    "invalid value: integer `4294967296`, expected u32 at `protocolVersion`"},
        RefusedCase{"UpdateWithoutTargetVersion",
                    R"({"protocolVersion":1,"instances":[],"softwareUpdate":{"requestId":"r"}})",
                    "missing field `targetVersion` at `softwareUpdate`"},
        RefusedCase{"WorkloadWithoutReference", entry_with(R"("workload":{"digest":"d"})"),
                    "missing field `ociReference`"},
        RefusedCase{"RepeatedInstanceId",
                    with_entry(R"({"instanceId":"a","instanceId":"b","desiredRuntimeState":"started",)"
                               R"("desiredStateRevision":1})"),
                    "duplicate field `instanceId`"},
        RefusedCase{"MissingDesiredState", with_entry(R"({"instanceId":"i","desiredStateRevision":1})"),
                    "missing field `desiredRuntimeState` at `instances[0]`"},
        RefusedCase{
            "UnknownDesiredState",
            with_entry(R"({"instanceId":"i","desiredRuntimeState":"paused","desiredStateRevision":1})"),
            "unknown variant, expected `started` or `stopped`"},
        RefusedCase{"MissingInstances", R"({"protocolVersion":1})", "missing field `instances`"},
        RefusedCase{"ArrayEntryOfThirteenValues",
                    with_entry(R"(["i","desk",null,[],[],false,[],false,null,null,null,"started",1])"),
                    "invalid length 13, expected struct RuntimeContractEntry with 15 elements"},
        RefusedCase{
            "ArrayEntryOfSixteenValues",
            with_entry(R"(["i","desk",null,[],[],false,[],false,null,null,null,"started",1,null,null,0])"),
            "invalid length 16, expected struct RuntimeContractEntry with 15 elements"},
        RefusedCase{"ArrayHostPortOfOneValue", entry_with(R"("hostPorts":[[80]])"),
                    "expected struct HostPort with 2 elements"},
        RefusedCase{"ArrayContractOfTwoValues", R"([1,null])",
                    "expected struct RuntimeContract with 6 elements"},
        RefusedCase{"EntryOfWrongType", with_entry(R"("i-1")"),
                    "invalid type: string, expected struct RuntimeContractEntry at `instances[0]`"},
        RefusedCase{"TrailingText", R"({"protocolVersion":1,"instances":[]} x)", "line 1"},
        RefusedCase{"NotJson", R"({"protocolVersion":1,)", "line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown word in the body stays out of the error text, which lists the accepted words instead.
// The text can therefore be logged or passed on without carrying strings from the contract along.
TEST(RuntimeContractReader, RefusalNeverQuotesTheBody) {
  auto contract = read_runtime_contract(
      with_entry(R"({"instanceId":"i","desiredRuntimeState":"secret-text","desiredStateRevision":1})"));
  ASSERT_FALSE(contract);
  EXPECT_THAT(contract.error().text(), ::testing::Not(HasSubstr("secret-text")));
}

// Gives thirteen members, the same ones whose bare values are refused for their number in
// ArrayEntryOfThirteenValues.
TEST(RuntimeContractReader, EntryWithoutCommandAndWorkloadReadsAsObject) {
  // The array form must carry them; the object form may leave them out.
  auto contract = read_runtime_contract(with_entry(
      R"({"instanceId":"i","kind":"desk","slug":null,"ports":[],"hostPorts":[],"isolated":false,"attach":[],)"
      R"("hardened":false,"dataVolume":null,"agentVolume":null,"envRevision":null,)"
      R"("desiredRuntimeState":"started","desiredStateRevision":1})"));
  ASSERT_TRUE(contract) << contract.error().text();
  // A command id that was left out reads as none, just like one given as null.
  EXPECT_FALSE(contract->instances[0].command_id);
}

}  // namespace
}  // namespace velkor::compute_core
