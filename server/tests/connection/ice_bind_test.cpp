// The ICE port choice against a stand-in machine: which addresses count, which port wins, and what
// is taken when no port is free everywhere.

#include "connection/ice_bind.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "connection/connection_setup.h"

namespace {

namespace ip = boost::asio::ip;

// Interfaces, taken ports and the random draw of a made-up machine; records every probe.
class StandInMachine final : public velkor::server::IceBindPlatform {
 public:
  // Either the addresses or the text of a failed enumeration; by default an empty list, which is a
  // success without addresses.
  std::expected<std::vector<ip::address>, std::string> listed = std::vector<ip::address>{};
  // The address must be written the way to_string() prints it, or the lookup will not match.
  std::set<std::pair<std::string, std::uint16_t>> taken;  // (address, port)
  std::optional<std::uint32_t> draw;                      // absent: the thread's generator
  int enumerations = 0;
  // IPv6 addresses appear in brackets here, as in "[2001:db8::1]:23900", unlike in the taken set.
  std::vector<std::string> probes;  // "address:port", in probe order

  std::expected<std::vector<ip::address>, std::string> interface_addresses() override {
    ++enumerations;
    return listed;
  }
  bool udp_port_free(const ip::address& address, std::uint16_t port) override {
    // Recorded before the answer is known, so probes of taken ports count as well.
    probes.push_back(velkor::server::socket_address_text(address, port));
    return !taken.contains({address.to_string(), port});
  }
  std::uint32_t random() override { return draw ? *draw : velkor::server::thread_random_u32(); }

  // Both ends are included: 23900 to 23904 takes five ports.
  void take_range(const std::string& address, std::uint16_t first, std::uint16_t last) {
    for (auto port = first; port <= last; ++port) taken.insert({address, port});
  }
};

std::vector<ip::address> ice_bind_addresses(std::initializer_list<const char*> texts) {
  std::vector<ip::address> addresses;
  // Malformed text makes make_address throw, which fails the test using it.
  for (const char* text : texts) addresses.push_back(ip::make_address(text));
  return addresses;
}

std::vector<std::string> ice_bind_log_lines(const velkor::common::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    // Keeps only the lines of the connection code, so that an exact comparison is not upset by
    // logging from elsewhere.
    if (line.target == "velkor_server::connection") lines.push_back(line.text);
  }
  return lines;
}

}  // namespace

TEST(IceBindAddress, UsableAddressesAreUnicastAndNeitherLoopbackNorLinkLocal) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.1", true},
      {"192.168.1.20", true},
      {"169.253.255.255", true},
      {"2001:db8::1", true},
      {"fec0::1", true},
      {"::ffff:10.0.0.1", true},
      {"127.0.0.1", false},
      {"127.5.6.7", false},
      {"0.0.0.0", false},
      {"169.254.0.1", false},
      {"169.254.255.254", false},
      {"224.0.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.9.9", false},
  };
  for (const auto& [text, usable] : cases) {
    EXPECT_EQ(velkor::server::usable_ice_address(ip::make_address(text)), usable) << text;
  }
}

TEST(IceBindAddress, AnInvertedRangeFailsBeforeAnyInterfaceIsListed) {
  StandInMachine machine;
  const auto choice = velkor::server::choose_ice_bind_addresses(24000, 23999, machine);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(), "invalid UDP port range: 24000 > 23999");
  // The range is checked first, so a bad one costs neither a listing nor a probe.
  EXPECT_EQ(machine.enumerations, 0);
  EXPECT_TRUE(machine.probes.empty());
}

TEST(IceBindAddress, WithoutUsableAddressesTheUnspecifiedAddressIsProbed) {
  velkor::common::LogCapture capture;
  StandInMachine machine;
  // One loopback and one link-local address of each family: the list is not empty, but nothing in
  // it is usable.
  machine.listed = ice_bind_addresses({"127.0.0.1", "::1", "169.254.7.7", "fe80::2"});
  machine.draw = 0;
  // Draw 0 starts the search at 23900; with that port taken, the fallback has to search on like
  // any other address and ends at 23901.
  machine.taken.insert({"0.0.0.0", 23900});
  const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23999, machine);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->bind_list(), std::vector<std::string>{"0.0.0.0:23901"});
  EXPECT_TRUE(choice->any_address());
  EXPECT_EQ(machine.probes, (std::vector<std::string>{"0.0.0.0:23900", "0.0.0.0:23901"}));
  // A single line: falling back to the unspecified address is not reported as a problem when the
  // listing itself worked.
  EXPECT_EQ(ice_bind_log_lines(capture), std::vector<std::string>{"binding ICE sockets to 0.0.0.0:23901"});
}

TEST(IceBindAddress, AFailedEnumerationIsWarnedAndTreatedAsNoAddress) {
  velkor::common::LogCapture capture;
  StandInMachine machine;
  machine.listed = std::unexpected(std::string("Too many open files"));
  // The range has one port, so any draw leads to it: 5 mod 1 = 0, which is 23900.
  machine.draw = 5;
  const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23900, machine);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->bind_list(), std::vector<std::string>{"0.0.0.0:23900"});
  // The failure is logged first and does not stop the choice, which goes on with the unspecified
  // address.
  EXPECT_EQ(ice_bind_log_lines(capture),
            (std::vector<std::string>{"could not enumerate local interfaces for ICE: Too many open files",
                                      "binding ICE sockets to 0.0.0.0:23900"}));
}

TEST(IceBindAddress, AddressesAreSortedDeduplicatedAndShareOnePort) {
  StandInMachine machine;
  // The same address on two interfaces, IPv6 listed first, IPv4 out of order.
  machine.listed = ice_bind_addresses({"2001:db8::2", "10.0.0.9", "192.168.1.2", "10.0.0.9", "2001:db8::1"});
  machine.draw = 0;
  const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23999, machine);
  ASSERT_TRUE(choice) << choice.error();
  const std::vector<std::string> expected = {"10.0.0.9:23900", "192.168.1.2:23900", "[2001:db8::1]:23900",
                                             "[2001:db8::2]:23900"};
  EXPECT_EQ(choice->bind_list(), expected);
  EXPECT_FALSE(choice->any_address());
  EXPECT_EQ(machine.probes, expected);  // each address probed once, in order
}

TEST(IceBindAddress, TheSearchStartsAtTheDrawnPortAndWraps) {
  struct Case {
    std::uint32_t draw;
    std::vector<std::string> probes;
  };
  // Range 23900-23902 (three ports), only 23901 free on the address.
  const std::vector<Case> cases = {
      {0, {"10.0.0.1:23900", "10.0.0.1:23901"}},
      {2, {"10.0.0.1:23902", "10.0.0.1:23900", "10.0.0.1:23901"}},
      {4, {"10.0.0.1:23901"}},  // 4 mod 3 = 1
  };
  for (const auto& c : cases) {
    StandInMachine machine;
    machine.listed = ice_bind_addresses({"10.0.0.1"});
    machine.draw = c.draw;
    // The draw modulo the number of ports is the starting offset. Draw 2 starts at 23902, which is
    // taken, wraps to 23900, also taken, and stops at 23901.
    machine.taken = {{"10.0.0.1", 23900}, {"10.0.0.1", 23902}};
    const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23902, machine);
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_EQ(choice->port, 23901) << "draw " << c.draw;
    EXPECT_EQ(machine.probes, c.probes) << "draw " << c.draw;
  }
}

TEST(IceBindAddress, APortFreeOnEveryAddressBeatsEarlierPartialOnes) {
  velkor::common::LogCapture capture;
  StandInMachine machine;
  machine.listed = ice_bind_addresses({"10.0.0.1", "10.0.0.2"});
  // A fixed draw of 0 makes the search run upwards from 23900, so the order of the attempts is
  // known.
  machine.draw = 0;
  // The first three ports are free on one address each; the fourth on both.
  machine.taken = {{"10.0.0.1", 23900}, {"10.0.0.2", 23901}, {"10.0.0.1", 23902}};
  const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23999, machine);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->bind_list(), (std::vector<std::string>{"10.0.0.1:23903", "10.0.0.2:23903"}));
  // Four ports on two addresses make 8 probes: the second address is probed even when the first is
  // already taken, which is how a partial result is known.
  EXPECT_EQ(machine.probes.size(), 8U);  // the search stops at the winning port
  // The partial attempts before the winner leave no trace in the log; a warning would appear only
  // if no common port were found.
  EXPECT_EQ(ice_bind_log_lines(capture),
            std::vector<std::string>{"binding ICE sockets to 10.0.0.1:23903, 10.0.0.2:23903"});
}

TEST(IceBindAddress, WithoutACommonPortTheAttemptBindingMostAddressesIsTaken) {
  struct Case {
    const char* name;
    std::set<std::pair<std::string, std::uint16_t>> taken;
    std::vector<std::string> bind_list;
  };
  // Three addresses, range 23900-23902 tried from 23900; every port is taken somewhere.
  const std::vector<Case> cases = {
      {"the earliest of equally good attempts wins",
       {{"10.0.0.1", 23900}, {"10.0.0.2", 23901}, {"10.0.0.3", 23901}, {"10.0.0.3", 23902}},
       {"10.0.0.2:23900", "10.0.0.3:23900"}},
      {"a later attempt binding strictly more wins",
       {{"10.0.0.1", 23900}, {"10.0.0.2", 23900}, {"10.0.0.3", 23901}, {"10.0.0.1", 23902}},
       {"10.0.0.1:23901", "10.0.0.2:23901"}},
  };
  // In the first case 23900 binds .2 and .3, 23901 only .1, and 23902 .1 and .2; the tie at two
  // addresses stays with 23900. In the second, 23900 binds only .3, 23901 binds .1 and .2 and
  // replaces it, and 23902, with .2 and .3, is no better.
  for (const auto& c : cases) {
    velkor::common::LogCapture capture;
    StandInMachine machine;
    machine.listed = ice_bind_addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    machine.draw = 0;
    machine.taken = c.taken;
    const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23902, machine);
    ASSERT_TRUE(choice) << c.name << ": " << choice.error();
    EXPECT_EQ(choice->bind_list(), c.bind_list) << c.name;
    // Each case expects exactly two addresses, joined as the log prints them.
    const auto joined = c.bind_list[0] + ", " + c.bind_list[1];
    // The warning comes first, and the usual line about the binding still follows it.
    EXPECT_EQ(ice_bind_log_lines(capture),
              (std::vector<std::string>{
                  "no UDP port in 23900-23902 is free on every interface; binding ICE to " + joined,
                  "binding ICE sockets to " + joined}))
        << c.name;
  }
}

TEST(IceBindAddress, NoBindAnywhereFailsWithTheRange) {
  struct Case {
    const char* name;
    std::vector<ip::address> listed;
    std::vector<std::string> addresses_taken;
  };
  const std::vector<Case> cases = {
      {"usable addresses", ice_bind_addresses({"10.0.0.1", "2001:db8::1"}), {"10.0.0.1", "2001:db8::1"}},
      {"no usable address", ice_bind_addresses({"127.0.0.1"}), {"0.0.0.0"}},
  };
  for (const auto& c : cases) {
    StandInMachine machine;
    machine.listed = c.listed;
    for (const auto& address : c.addresses_taken) machine.take_range(address, 23900, 23904);
    const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23904, machine);
    ASSERT_FALSE(choice) << c.name;
    EXPECT_EQ(choice.error(), "no free UDP port in range 23900-23904 for ICE") << c.name;
    // Every port of the range was tried once on every address.
    EXPECT_EQ(machine.probes.size(), 5U * c.addresses_taken.size()) << c.name;
  }
}

TEST(IceBindAddress, TheChosenPortIsSpreadOverTheRange) {
  // The draw is left unset, so the ports come from the thread's real generator. Nothing is taken,
  // so each chosen port is exactly the one drawn.
  StandInMachine machine;
  machine.listed = ice_bind_addresses({"10.0.0.1"});
  std::set<std::uint16_t> chosen;
  for (int call = 0; call < 200; ++call) {
    const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23999, machine);
    ASSERT_TRUE(choice) << choice.error();
    chosen.insert(choice->port);
  }
  // 200 uniform draws over 100 ports hit about 87 of them; always the same few would be a fault.
  EXPECT_GT(chosen.size(), 40U);
  // The set is ordered, so its first and last elements are the lowest and highest port chosen and
  // checking these two covers the rest.
  EXPECT_GE(*chosen.begin(), 23900);
  EXPECT_LE(*chosen.rbegin(), 23999);
}
