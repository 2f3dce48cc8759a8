// The supervisor's daemon runs containers on the engine of DOCKER_HOST: one started while no engine
// answers there takes the engine up at its next probe, 5 s after the engine appears; one whose
// engine goes sees the loss at once, through the end of the engine's event stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "onboarding_support.h"
#include "testing/docker_engine.h"

namespace velkor::desktop_core::test {
namespace {

using namespace std::chrono_literals;

// The test engine's socket relayed at another path. Cutting it is what a client meets when the engine
// stops: every open connection (the event stream among them) breaks and new ones are refused; the
// engine itself, shared by the other tests, runs on.
class EngineRelay {
 public:
  EngineRelay(std::filesystem::path at, std::string engine)
      : at_(std::move(at)), engine_(std::move(engine)) {}
  EngineRelay(const EngineRelay&) = delete;
  EngineRelay& operator=(const EngineRelay&) = delete;
  ~EngineRelay() { cut(); }

  bool open() {
    const int fd = unix_socket(at_.string());
    if (fd < 0 || ::listen(fd, 64) != 0) return false;
    cut_ = false;
    listener_ = fd;
    threads_.emplace_back([this, fd] { accept_loop(fd); });
    return true;
  }

  void cut() {
    cut_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::close(fd);
    open_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    std::filesystem::remove(at_);
  }

 private:
  // Bound to `path` when `bind_it`, else connected to it; -1 on failure.
  static int unix_socket(const std::string& path, bool bind_it = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (fd >= 0 && (bind_it ? ::bind(fd, raw, sizeof(address)) : ::connect(fd, raw, sizeof(address))) == 0)
      return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Short polls, so that a cut is seen within one of them.
  void accept_loop(int listener) {
    std::vector<std::thread> relays;
    while (!cut_) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int engine = unix_socket(engine_, false);
      {
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        if (engine >= 0) open_.push_back(engine);
      }
      if (engine >= 0) relays.emplace_back([this, client, engine] { relay(client, engine); });
    }
    for (auto& thread : relays) thread.join();
  }

  void relay(int a, int b) {
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    while (!cut_) {
      if (::poll(ends, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) continue;
        const auto n = ::read(ends[i].fd, buffer, sizeof(buffer));
        if (n <= 0) return shut(a, b);
        for (ssize_t sent = 0; sent < n;) {
          const auto wrote =
              ::send(ends[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (wrote <= 0) return shut(a, b);
          sent += wrote;
        }
      }
    }
    shut(a, b);
  }
  static void shut(int a, int b) {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  std::filesystem::path at_;
  std::string engine_;
  std::atomic<bool> cut_{false};
  int listener_ = -1;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<int> open_;  // closed at the cut, once no relay uses them
};

class SupervisorOnEngine : public OnboardingWorld {
 protected:
  bool logged(std::string_view part) const {
    for (const auto& line : logs_.lines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The capabilities of the last inventory the platform accepted.
  nlohmann::ordered_json last_capabilities() {
    std::lock_guard lock(platform_.mutex);
    if (platform_.accepted_inventories.empty()) return nullptr;
    return platform_.accepted_inventories.back().host["capabilities"];
  }

  static bool lists_engine(const nlohmann::ordered_json& capabilities, const std::string& version) {
    if (!capabilities.is_array()) return false;
    for (const auto& capability : capabilities) {
      if (capability.value("kind", "") == "container_runtime" && capability.value("version", "") == version)
        return true;
    }
    return false;
  }

  std::size_t syncs() const { return sim_->requests_for("GET", "/api/compute/instances").size(); }

  // Whether the inventory names the engine after a probe period. The epoch arms its 5 s probe once a
  // pass is over, which the test cannot see: a first advance may come before the probe's timer
  // exists, so a second period is allowed.
  bool listed_after_a_probe() {
    for (int period = 0; period < 2; ++period) {
      manual_->advance(5s);
      if (eventually([&] { return lists_engine(last_capabilities(), version_); }, 5s)) return true;
    }
    return false;
  }

  common::LogCapture logs_;
  // Read before DOCKER_HOST is pointed elsewhere: the CLI follows it too.
  std::string fixture_host_ = testing::docker_host();
  std::string version_ =
      testing::trimmed(testing::docker_cli({"version", "--format", "{{.Server.Version}}"}).output);
  // The engine appears at this path once the test links the test engine's socket there.
  std::filesystem::path engine_socket_ = dir_.path() / "engine.sock";
  testing::ScopedEnv docker_host_{"DOCKER_HOST", "unix://" + engine_socket_.string()};
  std::shared_ptr<runtime::ManualClock> manual_ =
      std::make_shared<runtime::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
};

TEST_F(SupervisorOnEngine, ADaemonStartedBeforeTheEngineTakesItUpAtTheNextProbe) {
  ASSERT_TRUE(fixture_host_.starts_with("unix://"))
      << "run through ctest: the Docker fixture sets DOCKER_HOST";
  ASSERT_FALSE(version_.empty());

  clock_ = manual_;
  make_supervisor();
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running() && syncs() >= 1 && !last_capabilities().is_null(); }));
  EXPECT_FALSE(lists_engine(last_capabilities(), version_)) << "no engine answers yet";
  const auto syncs_before = syncs();

  std::filesystem::create_symlink(fixture_host_.substr(std::string_view("unix://").size()), engine_socket_);
  ASSERT_TRUE(listed_after_a_probe()) << "the inventory names the engine after a probe period";
  EXPECT_TRUE(eventually([&] { return syncs() > syncs_before; })) << "and a runtime sync follows";
  EXPECT_TRUE(logged("a container engine answers; this Compute runs containers"));
}

// The engine goes while the daemon runs: the end of its event stream is the sign to ask at once, so the
// loss is seen within 10 s instead of at the next 300 s tick; 30 s later it is back and the 5 s probe
// takes it up again.
TEST_F(SupervisorOnEngine, AnEngineThatGoesIsSeenAtOnceAndTakenUpAgainWhenItIsBack) {
  ASSERT_TRUE(fixture_host_.starts_with("unix://"))
      << "run through ctest: the Docker fixture sets DOCKER_HOST";
  ASSERT_FALSE(version_.empty());
  EngineRelay relay(engine_socket_, fixture_host_.substr(std::string_view("unix://").size()));
  ASSERT_TRUE(relay.open());

  clock_ = manual_;
  make_supervisor();
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(
      eventually([&] { return running() && syncs() >= 1 && lists_engine(last_capabilities(), version_); }));
  ASSERT_TRUE(logged("a container engine answers; this Compute runs containers"));
  // The event stream is open once a managed container's death reaches the daemon as a sync; the
  // stream is asked for after a pass, so a container is run until one does.
  const auto follows = [&] {
    for (int probe = 0; probe < 20; ++probe) {
      const auto before = syncs();
      const auto ran = testing::docker_cli(
          {"run", "--rm", "--label", "velkor.managed=true", testing::kDeskImageRoot, "true"});
      EXPECT_TRUE(ran.ok()) << ran.output;
      if (eventually([&] { return syncs() > before; }, 1s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(follows()) << "the daemon follows the engine's events";

  relay.cut();
  // Seen without the clock moving, or within 10 s of it.
  bool lost = false;
  for (int second = 0; second <= 10 && !lost; ++second) {
    lost = eventually([&] { return logged("no container engine answers"); }, 1s);
    if (!lost) manual_->advance(1s);
  }
  ASSERT_TRUE(lost) << "the loss is seen within 10 s";
  EXPECT_TRUE(logged("container event stream ended"));
  EXPECT_TRUE(eventually([&] { return !lists_engine(last_capabilities(), version_); })) << "and reported";

  manual_->advance(30s);
  const auto syncs_before = syncs();
  ASSERT_TRUE(relay.open());
  ASSERT_TRUE(listed_after_a_probe()) << "the probe takes the engine up again";
  EXPECT_TRUE(eventually([&] { return syncs() > syncs_before; })) << "and a runtime sync follows";
  EXPECT_TRUE(follows()) << "the engine's events are followed again";
}

}  // namespace
}  // namespace velkor::desktop_core::test
