// The ICE port choice on real interfaces: a namespace with two test addresses, ports taken by real
// sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "connection/ice_bind.h"
#include "testing/netns.h"

namespace {

// A UDP socket holding address:port for the life of the object.
class HeldUdpPort {
 public:
  // Binds without any address reuse option, so a later plain bind to the same address and port
  // fails. If the bind fails, the descriptor is closed and set to -1, and held() tells the test
  // that its precondition is missing.
  HeldUdpPort(const std::string& address, std::uint16_t port) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HeldUdpPort() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class IceBindNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    addresses_ = velkor::testing::netns_addresses();
    // A fatal failure in SetUp keeps the test body from running, so the tests can index both
    // addresses without checking again.
    ASSERT_EQ(addresses_.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
  }
  // The expected lists put index 0 before index 1, so the namespace must report its addresses in
  // the order in which the choice sorts them.
  std::string bound(std::size_t index, std::uint16_t port) const {
    return addresses_.at(index) + ":" + std::to_string(port);
  }
  std::vector<std::string> addresses_;
};

}  // namespace

TEST_F(IceBindNetns, BothTestAddressesGetOnePortOfTheRange) {
  // No draw is fixed here, so any port of the range may come out; the test asks for its limits and
  // for the same port on both addresses.
  const auto choice = velkor::server::choose_ice_bind_addresses(23900, 23999);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_GE(choice->port, 23900);
  EXPECT_LE(choice->port, 23999);
  EXPECT_EQ(choice->bind_list(), (std::vector<std::string>{bound(0, choice->port), bound(1, choice->port)}));
}

TEST_F(IceBindNetns, APortTakenOnOneAddressOrOnAllIsSkipped) {
  // A socket on the unspecified address takes the port on every address.
  for (const std::string& held_on : {addresses_[0], addresses_[1], std::string("0.0.0.0")}) {
    // Lives for one pass of the loop, so the port is free again before the next address takes it.
    HeldUdpPort taken(held_on, 23950);
    ASSERT_TRUE(taken.held()) << held_on;
    // Whichever of the two ports is drawn first, only 23951 is free everywhere; several calls see
    // both starting points.
    for (int call = 0; call < 10; ++call) {
      // With 23950 held, a search starting there fails on at least one address and moves on to
      // 23951, while one starting at 23951 succeeds at once. Either way the result is the same.
      const auto choice = velkor::server::choose_ice_bind_addresses(23950, 23951);
      ASSERT_TRUE(choice) << choice.error();
      EXPECT_EQ(choice->bind_list(), (std::vector<std::string>{bound(0, 23951), bound(1, 23951)})) << held_on;
    }
  }
}

TEST_F(IceBindNetns, AnAddressWithEveryPortTakenIsLeftOutWithAWarning) {
  velkor::common::LogCapture capture;
  // Both ports of the range are taken on the second address alone, so no port is free on both and
  // the best attempt binds just the first.
  HeldUdpPort first(addresses_[1], 23960);
  HeldUdpPort second(addresses_[1], 23961);
  ASSERT_TRUE(first.held() && second.held());
  const auto choice = velkor::server::choose_ice_bind_addresses(23960, 23961);
  ASSERT_TRUE(choice) << choice.error();
  ASSERT_EQ(choice->addresses.size(), 1U);
  // Compared without a port, since 23960 and 23961 are equally good and the draw decides between
  // them.
  EXPECT_EQ(choice->addresses[0].to_string(), addresses_[0]);
  EXPECT_TRUE(capture.contains(
      "no UDP port in 23960-23961 is free on every interface; binding ICE to " + bound(0, choice->port),
      "velkor_server::connection"));
}

TEST_F(IceBindNetns, ARangeTakenEverywhereFails) {
  // Holding the two ports on the unspecified address blocks them on both test addresses, so no
  // attempt binds anything and there is no partial result to fall back on.
  HeldUdpPort first("0.0.0.0", 23970);
  HeldUdpPort second("0.0.0.0", 23971);
  ASSERT_TRUE(first.held() && second.held());
  const auto choice = velkor::server::choose_ice_bind_addresses(23970, 23971);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(), "no free UDP port in range 23970-23971 for ICE");
}
