// The pull's silence limit on the test engine: a registry that accepts connections and never answers
// keeps the engine's answer silent.
#include "engine/image_pull.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "testing/docker_engine.h"
#include "testing/eventually.h"

namespace velkor::engine {
namespace {

// A loopback port whose connections the kernel accepts into the backlog and nobody reads.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a free port, so `getsockname` must come
    // after `bind` to learn which.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    // The kernel reports the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PullOnEngine, ASilentPullFailsAsTheClientsFailureOnceTheLimitPasses) {
  ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
  auto endpoint = docker_endpoint_from_environment();
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  auto client = DockerClient::create(*endpoint);
  ASSERT_TRUE(client) << client.error().text();
  runtime::Runtime rt{2};
  // A hand-driven clock lets the two-minute limit pass without waiting for it.
  runtime::ManualClock clock;
  SilentListener registry;
  // The loopback port stands where a registry host goes, so the engine's pull connects to the
  // silent listener.
  const std::string reference = "127.0.0.1:" + std::to_string(registry.port()) + "/velkor/silent:1";

  bool progressed = false;
  PullRequest request{.reference = reference,
                      .credentials = RegistryCredentials{"127.0.0.1", "token"},
                      .on_progress =
                          [&](std::string_view) {
                            progressed = true;
                            return PullFlow::kContinue;
                          },
                      .clock = &clock};
  auto done =
      boost::asio::co_spawn(rt.executor(), pull_image(**client, std::move(request)), boost::asio::use_future);
  // The watch must be asleep before the clock moves. If the jump came before the pull noted its
  // starting time, the deadline would be counted from the later time and never be reached.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleeper_count() > 0; })) << "the silence is watched";
  // Advancing by exactly the limit is enough, because the watch fires when the time equals its
  // deadline.
  clock.advance(kPullSilenceLimit);
  // This wait is in real time and bounds a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto pulled = done.get();
  ASSERT_FALSE(pulled);
  // Status 0 marks a failure on the client's side, not an answer of the engine.
  EXPECT_EQ(pulled.error().status, 0);
  EXPECT_EQ(pulled.error().message, "the engine's pull of " + reference + " was silent for 120 s");
  EXPECT_FALSE(progressed);
}

}  // namespace
}  // namespace velkor::engine
