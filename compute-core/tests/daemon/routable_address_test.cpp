// Routable-address detection with scripted probes on a manual clock: retries, the 60 s limit, and a
// cancellation that ends it at once.
#include "compute_core/daemon/routable_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "testing/eventually.h"
#include "testing/process.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

// Compared as a whole with the logged text, so any change of wording has to be made here too. The
// escape is a dash.
const std::string kNoRouteWarning =
    "no routable address detected; workload containers will advertise only what they discover for themselves "
    "\u2014 viewers off this machine may not connect";

// value() throws on text that does not parse, so a mistyped address in a test fails at once.
container::IpAddress ip_address(std::string_view text) {
  return container::parse_ip_address(text).value();
}

// Detection runs on the runtime's threads in real time, while the manual clock moves only when a
// test advances it. The generous limit is there for slow machines and has no bearing on the 60 s
// under test.
bool detection_settles(const std::function<bool()>& condition) {
  return testing::eventually(condition, 30'000ms, 5ms);
}

// Answers the scripted results in order, then the last one forever.
class ScriptedProbe {
 public:
  // The script needs at least one result, because the last one is found through size() - 1 and
  // repeated.
  explicit ScriptedProbe(std::vector<std::expected<container::IpAddress, RoutableError>> script)
      : script_(std::move(script)) {}
  // The returned function keeps a pointer to this object, so the object must outlive the detection
  // that calls it. The tests ensure this by finishing each detection before the probe goes out of
  // scope.
  RoutableProbe probe() {
    return [this]() {
      std::lock_guard lock(mu_);
      ++calls_;
      // With five results the fifth call reads index 4; with a single result the 61st call takes
      // min(60, 0) and reads index 0 again.
      const auto index = std::min(calls_ - 1, script_.size() - 1);
      return script_[index];
    };
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The probe is called on runtime threads while the test thread reads the count. It is mutable so
  // that the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::expected<container::IpAddress, RoutableError>> script_;
  std::size_t calls_ = 0;
};

class RoutableAddressTest : public ::testing::Test {
 protected:
  runtime::JoinHandle<RoutableDetection> start(container::AdvertiseSetting setting, ScriptedProbe& probe) {
    return runtime::spawn(rt_.executor(), resolve_routable_address(setting, *clock_, token_, probe.probe()));
  }

  // A test body cannot co_await, so join() runs as a coroutine on the runtime and this thread
  // blocks on its future. The result has two layers: the outer one is empty after a cancellation,
  // the inner one when detection ended without an address.
  RoutableDetection finish(runtime::JoinHandle<RoutableDetection>& handle) {
    EXPECT_TRUE(detection_settles([&] { return handle.is_finished(); }));
    auto joined = boost::asio::co_spawn(rt_.executor(), handle.join(), boost::asio::use_future).get();
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }

  runtime::Runtime rt_{2, 2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::CancellationToken token_;
};

TEST_F(RoutableAddressTest, RetriesEverySecondUntilARoutableAddressTurnsUp) {
  // One failed probe and three addresses that parse but are loopback or unspecified: all four must
  // lead to another try, so the fifth result is the first one accepted.
  ScriptedProbe probe({common::fail(RoutableErrorKind::kNoAddress, "no route: Network is unreachable"),
                       ip_address("127.0.0.1"), ip_address("0.0.0.0"), ip_address("::1"),
                       ip_address("192.0.2.10")});
  common::LogCapture logs;
  auto handle = start({container::AdvertiseSetting::Kind::kAuto, {}}, probe);
  for (int i = 0; i < 4; ++i) {
    // The clock may move only once the detection is asleep. Advanced earlier, it would start the
    // sleep from the later time, and nothing would wake it for this step.
    ASSERT_TRUE(detection_settles([&] { return clock_->sleeper_count() == 1; }));
    clock_->advance(1s);
  }
  const auto detected = finish(handle);
  ASSERT_TRUE(detected && *detected);
  EXPECT_EQ(**detected, ip_address("192.0.2.10"));
  EXPECT_EQ(probe.calls(), 5u);
  // Failed tries on the way to a success stay out of the log.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RoutableAddressTest, GivesUpAfterSixtySecondsWithOneWarning) {
  ScriptedProbe probe({ip_address("127.0.0.1")});
  common::LogCapture logs;
  auto handle = start({container::AdvertiseSetting::Kind::kAuto, {}}, probe);
  for (int second = 0; second < 60; ++second) {
    ASSERT_TRUE(detection_settles([&] { return clock_->sleeper_count() == 1; })) << second;
    clock_->advance(1s);
  }
  const auto detected = finish(handle);
  ASSERT_TRUE(detected);
  // Giving up is a completed answer of "no address", so the outer layer is filled, unlike after a
  // cancellation.
  EXPECT_FALSE(*detected);
  EXPECT_EQ(probe.calls(), 61u) << "one probe at the start and one after each of 60 waits";
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, common::LogLevel::kWarn);
  EXPECT_EQ(lines[0].target, "velkor_compute_core::networking");
  EXPECT_EQ(lines[0].text, kNoRouteWarning);
}

TEST_F(RoutableAddressTest, CancellationEndsDetectionAtOnce) {
  ScriptedProbe probe({common::fail(RoutableErrorKind::kNoAddress, "no route")});
  auto handle = start({container::AdvertiseSetting::Kind::kAuto, {}}, probe);
  ASSERT_TRUE(detection_settles([&] { return clock_->sleeper_count() == 1; }));
  token_.cancel();  // the manual clock never moves: only the token can end the wait
  const auto detected = finish(handle);
  EXPECT_FALSE(detected);

  // Already cancelled: no probe at all.
  ScriptedProbe untouched({ip_address("192.0.2.1")});
  // The fixture's token is still cancelled from the first half, so this detection starts with it
  // already set.
  auto again = start({container::AdvertiseSetting::Kind::kAuto, {}}, untouched);
  EXPECT_FALSE(finish(again));
  EXPECT_EQ(untouched.calls(), 0u);
}

TEST_F(RoutableAddressTest, OnlyAutoDetects) {
  ScriptedProbe probe({ip_address("192.0.2.1")});
  auto none = start({container::AdvertiseSetting::Kind::kNone, {}}, probe);
  const auto no_address = finish(none);
  ASSERT_TRUE(no_address);
  EXPECT_FALSE(*no_address);
  // Auto detection would reject ::1 and keep trying, so getting it back shows that the routable
  // check is skipped for a configured address.
  auto literal = start({container::AdvertiseSetting::Kind::kAddress, ip_address("::1")}, probe);
  const auto configured = finish(literal);
  ASSERT_TRUE(configured && *configured);
  EXPECT_EQ(**configured, ip_address("::1")) << "a configured address is used as it stands, loopback or not";
  // Both runs share one probe, so a count of zero covers them both.
  EXPECT_EQ(probe.calls(), 0u);
}

TEST(RoutableAddress, RoutableMeansNeitherUnspecifiedNorLoopback) {
  const struct {
    std::string text;
    bool routable;
  } cases[] = {{"0.0.0.0", false}, {"127.0.0.1", false}, {"127.255.0.9", false}, {"::", false},
               {"::1", false},     {"10.0.0.5", true},   {"192.0.2.1", true},    {"128.0.0.1", true},
               {"fe80::1", true},  {"::2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_routable(ip_address(c.text)), c.routable);
  }
  // The real probe either answers the local end of the machine's route or says why there is none.
  auto probed = probe_routable_address();
  // The outcome depends on the network of the machine running the test, so either branch passes as
  // long as it has some text to show.
  if (probed) {
    EXPECT_FALSE(probed->text().empty());
  } else {
    EXPECT_FALSE(probed.error().text().empty());
  }
}

}  // namespace
}  // namespace velkor::compute_core
