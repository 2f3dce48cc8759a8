// One-to-one NAT candidates: which gathered candidates are mapped, what the mapped ones say, and the
// report of the setting.

#include "connection/nat_mapping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using velkor::server::IceCandidateType;
using velkor::server::IceNatMapping;

// The candidate that the mapping tests start from. Its address comes back as the related address
// of srflx candidates, and its port is kept by the mapped ones.
constexpr const char* kGatheredHost = "candidate:1 1 UDP 2015363327 10.77.0.1 23901 typ host";

// Keeps the lines whose target matches exactly, so that line counts are not upset by other
// modules. Refused addresses and the report of the setting are logged under different targets.
std::vector<velkor::common::CapturedLogLine> nat_log_lines(const velkor::common::LogCapture& capture,
                                                           std::string_view target) {
  std::vector<velkor::common::CapturedLogLine> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == target) lines.push_back(line);
  }
  return lines;
}

// What a mapped candidate must say, beside a foundation of its own.
struct NatExpectedCandidate {
  std::string type;
  std::string address;
  std::uint32_t priority;
  // Empty for a host candidate; the related port is then expected to be missing too.
  std::optional<std::string> related_address;
};

// A failed ASSERT leaves only this helper, not the calling test, so each check prints the
// candidate text to show which one failed.
void expect_nat_candidate(const std::string& text, const NatExpectedCandidate& expected) {
  // The parser also accepts text without the prefix, so parsing alone would not show that the
  // prefix was written.
  ASSERT_TRUE(text.starts_with("candidate:")) << text;
  const auto fields = velkor::server::parse_candidate_attribute(text);
  ASSERT_TRUE(fields) << text;
  EXPECT_EQ(fields->type, expected.type) << text;
  EXPECT_EQ(fields->address, expected.address) << text;
  EXPECT_EQ(fields->port, 23901) << text;
  EXPECT_EQ(fields->component, 1) << text;
  // The parser keeps the case it reads, and the gathered text says "UDP", so this checks that a
  // mapped candidate is written in lower case.
  EXPECT_EQ(fields->transport, "udp") << text;
  EXPECT_EQ(fields->priority, expected.priority) << text;
  EXPECT_FALSE(fields->foundation.empty()) << text;
  // The search also gives npos for an empty foundation, which is why emptiness is checked
  // separately above.
  EXPECT_EQ(fields->foundation.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_EQ(fields->related_address, expected.related_address) << text;
  // The related port is that of the gathered candidate, as mapping changes the address and leaves
  // the port alone.
  EXPECT_EQ(fields->related_port,
            expected.related_address ? std::optional<std::uint16_t>(23901) : std::nullopt)
      << text;
}

// RFC 8445 priorities of component 1 with the highest local preference.
constexpr std::uint32_t kMappedHostPriority = 2130706431;
// Type preference 100 gives 100 * 2^24 + 65535 * 2^8 + 255 = 1694498815; the host value above
// comes from 126 in the same way.
constexpr std::uint32_t kMappedSrflxPriority = 1694498815;

}  // namespace

TEST(NatMapping, CandidateAttributesAreReadWithOrWithoutTheirPrefix) {
  // The trailing "generation 0" is an extension that must not make parsing fail.
  const auto srflx = velkor::server::parse_candidate_attribute(
      "candidate:3 1 UDP 1679819007 198.51.100.7 40000 typ srflx raddr 10.77.0.1 "
      "rport 23901 generation 0");
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->foundation, "3");
  EXPECT_EQ(srflx->component, 1);
  EXPECT_EQ(srflx->transport, "UDP");
  EXPECT_EQ(srflx->priority, 1679819007U);
  EXPECT_EQ(srflx->address, "198.51.100.7");
  EXPECT_EQ(srflx->port, 40000);
  EXPECT_EQ(srflx->type, "srflx");
  EXPECT_EQ(srflx->related_address, "10.77.0.1");
  EXPECT_EQ(srflx->related_port, 23901);

  const auto bare = velkor::server::parse_candidate_attribute("1 1 udp 2015363327 10.77.0.1 23901 typ host");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, "host");
  EXPECT_FALSE(bare->related_address);

  // Among these are a line without the "typ" keyword, a word as port, a negative priority and a
  // related port that is no number. A bad optional part thus refuses the whole candidate, not just
  // that part.
  for (const char* broken : {"", "candidate:", "candidate:1 1 UDP 2015363327 10.77.0.1 23901 host",
                             "candidate:1 1 UDP 2015363327 10.77.0.1 port typ host",
                             "candidate:1 1 UDP -5 10.77.0.1 23901 typ host",
                             "candidate:1 1 UDP 1 10.77.0.1 23901 typ srflx raddr 10.0.0.1 rport x"}) {
    EXPECT_FALSE(velkor::server::parse_candidate_attribute(broken)) << broken;
  }
}

TEST(NatMapping, OnlyHostUdpCandidatesUnderHostOrSrflxMappingAreMapped) {
  // This mapping would change kGatheredHost, so where a case uses it, the candidate itself is the
  // reason that nothing is mapped.
  const IceNatMapping host_mode{.external_ips = {"203.0.113.5"}, .candidate_type = IceCandidateType::Host};
  struct Case {
    const char* name;
    std::string gathered;
    std::optional<IceNatMapping> mapping;
  };
  // The cases vary one side at a time: either the host candidate meets a mapping that does not
  // apply, or a usable mapping meets a candidate that is not host UDP.
  const std::vector<Case> cases = {
      {"no mapping", kGatheredHost, std::nullopt},
      {"tcp host", "candidate:2 1 TCP 1015021823 10.77.0.1 9 typ host tcptype active", host_mode},
      {"srflx", "candidate:3 1 UDP 1679819007 198.51.100.7 40000 typ srflx raddr 10.77.0.1 rport 23901",
       host_mode},
      {"relay", "candidate:4 1 UDP 16777215 192.0.2.50 50000 typ relay raddr 10.77.0.1 rport 23901",
       host_mode},
      {"prflx mapping", kGatheredHost, IceNatMapping{{"203.0.113.5"}, IceCandidateType::Prflx}},
      {"relay mapping", kGatheredHost, IceNatMapping{{"203.0.113.5"}, IceCandidateType::Relay}},
      {"unspecified mapping", kGatheredHost, IceNatMapping{{"203.0.113.5"}, IceCandidateType::Unspecified}},
      {"not a candidate", "candidate:garbage", host_mode},
  };
  for (const auto& c : cases) {
    // What is not mapped is passed on with its text unchanged, never dropped, and that holds even
    // for "candidate:garbage", which does not parse.
    EXPECT_EQ(velkor::server::candidates_to_signal(c.gathered, c.mapping),
              std::vector<std::string>{c.gathered})
        << c.name;
  }
}

TEST(NatMapping, SrflxModeSendsTheGatheredCandidateThenOneRelatedCandidatePerAddress) {
  const auto sent = velkor::server::candidates_to_signal(
      kGatheredHost, IceNatMapping{{"203.0.113.5", "2001:db8::5"}, IceCandidateType::Srflx});
  // One gathered candidate plus two external addresses make three. The ASSERT keeps the indexing
  // below within bounds.
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0], kGatheredHost);
  expect_nat_candidate(sent[1], {"srflx", "203.0.113.5", kMappedSrflxPriority, "10.77.0.1"});
  expect_nat_candidate(sent[2], {"srflx", "2001:db8::5", kMappedSrflxPriority, "10.77.0.1"});
  // Foundations differ by base address.
  EXPECT_NE(velkor::server::parse_candidate_attribute(sent[1])->foundation,
            velkor::server::parse_candidate_attribute(sent[2])->foundation);
}

TEST(NatMapping, HostModeReplacesTheGatheredCandidateAndSkipsRefusedAddresses) {
  velkor::common::LogCapture capture;
  // The refused name stands first, so the result also shows that a bad entry does not stop the
  // ones after it.
  const auto sent = velkor::server::candidates_to_signal(
      kGatheredHost, IceNatMapping{{"nat.example.org", "203.0.113.5"}, IceCandidateType::Host});
  ASSERT_EQ(sent.size(), 1U);
  expect_nat_candidate(sent[0], {"host", "203.0.113.5", kMappedHostPriority, std::nullopt});
  const auto lines = nat_log_lines(capture, "velkor_server::ice_nat_mapping");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, velkor::common::LogLevel::kWarn);
  EXPECT_EQ(lines[0].text, "not advertising configured 1to1 nat address nat.example.org: invalid IP address");
}

TEST(NatMapping, HostModeWithoutABuildableAddressSendsTheGatheredCandidate) {
  velkor::common::LogCapture capture;
  // An address must be a plain IP literal: further words, a zone suffix such as %eth0 and an octet
  // above 255 are refused. Further words would otherwise become fields of the candidate line.
  const std::vector<std::string> refused = {"", "203.0.113.5 typ relay", "fe80::1%eth0", "300.1.1.1"};
  const auto sent =
      velkor::server::candidates_to_signal(kGatheredHost, IceNatMapping{refused, IceCandidateType::Host});
  // With nothing to put in its place the gathered candidate stays, so the viewer is not left
  // without one.
  EXPECT_EQ(sent, std::vector<std::string>{kGatheredHost});
  // Each refused entry gets a line of its own, four here.
  EXPECT_EQ(nat_log_lines(capture, "velkor_server::ice_nat_mapping").size(), refused.size());
  // With no address at all, too.
  EXPECT_EQ(velkor::server::candidates_to_signal(kGatheredHost, IceNatMapping{{}, IceCandidateType::Host}),
            std::vector<std::string>{kGatheredHost});
}

TEST(NatMapping, TheSettingIsReportedOnceByMode) {
  struct Case {
    const char* name;
    std::optional<IceNatMapping> mapping;
    // No level means that no line at all is expected.
    std::optional<velkor::common::LogLevel> level;
    std::string text;
  };
  // A mapping that is present but has no addresses is still reported, with [], unlike no mapping.
  // A type that maps nothing raises the level to a warning.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, ""},
      {"host", IceNatMapping{{"203.0.113.5", "203.0.113.6"}, IceCandidateType::Host},
       velkor::common::LogLevel::kInfo,
       "nat 1to1 enabled: candidate_type Host (Replace) external_ips: [\"203.0.113.5\", \"203.0.113.6\"]"},
      {"srflx", IceNatMapping{{"203.0.113.5"}, IceCandidateType::Srflx}, velkor::common::LogLevel::kInfo,
       "nat 1to1 enabled: candidate_type Srflx (Add) external_ips: [\"203.0.113.5\"]"},
      {"present but empty", IceNatMapping{{}, IceCandidateType::Host}, velkor::common::LogLevel::kInfo,
       "nat 1to1 enabled: candidate_type Host (Replace) external_ips: []"},
      {"relay", IceNatMapping{{"203.0.113.5"}, IceCandidateType::Relay}, velkor::common::LogLevel::kWarn,
       "nat 1to1 candidate_type Relay maps nothing; only host and srflx are meaningful 1:1 NAT targets — "
       "external_ips [\"203.0.113.5\"] will not be advertised"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one line from including earlier reports.
    velkor::common::LogCapture capture;
    velkor::server::report_nat_mapping(c.mapping);
    const auto lines = nat_log_lines(capture, "velkor_server::connection");
    if (!c.level) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1U) << c.name;
    EXPECT_EQ(lines[0].level, *c.level) << c.name;
    EXPECT_EQ(lines[0].text, c.text) << c.name;
  }
}
