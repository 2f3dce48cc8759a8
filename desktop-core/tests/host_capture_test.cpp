// The display probe's attempts and pauses on a hand-driven clock, and the desktop_capture capability
// that follows from it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "desktop/monitors.h"
#include "host_access/host_capture.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"

namespace velkor::desktop_core {
namespace {

using ProbeAnswer = std::expected<desktop::CaptureGeometry, std::string>;

constexpr auto kProbeTestWait = std::chrono::seconds(30);
constexpr const char* kNoMonitors = "no monitors found";

// Sets just the monitor's size and leaves its other fields at their defaults. The cases compare
// the probe's answer with this value, so the geometry has to come through unchanged.
desktop::CaptureGeometry probe_test_geometry() {
  return desktop::capture_geometry_for(desktop::Monitor{.width = 1920, .height = 1080});
}

ProbeAnswer probe_test_failure(const std::string& text) {
  return std::unexpected(text);
}

// Answers the scripted results in turn, the last one again once the script runs out.
class ScriptedMonitorQuery {
 public:
  explicit ScriptedMonitorQuery(std::vector<ProbeAnswer> script) : script_(std::move(script)) {}
  MonitorQuery query() {
    // The returned query keeps a pointer to this object, which must therefore stay in place and
    // outlive the query.
    return [this] {
      // The counter is atomic because the query is called from the runtime while the test thread
      // holds the object. It goes on counting past the end of the script.
      const std::size_t call = calls_++;
      // With two results, calls 0, 1 and 2 read entries 0, 1 and 1. The script must not be empty:
      // size() - 1 would wrap around and the index would be out of range.
      return script_[std::min(call, script_.size() - 1)];
    };
  }
  int calls() const { return static_cast<int>(calls_.load()); }

 private:
  std::vector<ProbeAnswer> script_;
  std::atomic<std::size_t> calls_{0};
};

// Looks for a part of a line's text, so the opening words of the warning are enough to show that
// no variant of it was logged under that target.
bool probe_log_has(const common::LogCapture& logs, std::string_view target, std::string_view text) {
  for (const auto& line : logs.lines()) {
    if (line.target == target && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

class HostCaptureProbe : public ::testing::Test {
 protected:
  // Runs `task`, advancing the clock by one pause each time the task sleeps, and answers the result
  // with the number of pauses it took. Every pause must be exactly the probe's pause.
  template <class T>
  T run_through_pauses(boost::asio::awaitable<T> task, int& pauses) {
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    pauses = 0;
    const auto finished = [&future] {
      return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    };
    // Ends after at most kDisplayProbeAttempts + 1 pauses. A probe that kept sleeping would thus
    // leave the loop and fail, not spin here forever.
    while (pauses <= kDisplayProbeAttempts) {
      // Waits until the task has either ended or gone to sleep on the manual clock. Advancing
      // earlier would move the time before the task had set its deadline.
      if (!testing::eventually([&] { return finished() || clock_->sleeper_count() > 0; })) break;
      if (finished()) break;
      const auto deadline = clock_->next_deadline();
      // Measured before the clock moves, since the difference would be gone afterwards. A sleeper
      // without a deadline fails here too.
      EXPECT_TRUE(deadline && *deadline - clock_->now() == kDisplayProbePause);
      ++pauses;
      clock_->advance(kDisplayProbePause);
    }
    // Reached after a normal end and after the loop gave up, so a task that is still asleep ends
    // in an exception instead of a blocked get().
    if (future.wait_for(kProbeTestWait) != std::future_status::ready)
      throw std::runtime_error("probe did not end");
    return future.get();
  }

  runtime::Runtime rt_{2, 1};
  // The cases of one test share this clock and its time is not reset between them, which is why
  // deadlines are compared relative to now().
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  common::LogCapture logs_;
};

TEST_F(HostCaptureProbe, AttemptsPausesAndTheTransientWarning) {
  struct Case {
    const char* name;
    std::vector<ProbeAnswer> script;
    int attempts;
    int pauses;
    std::optional<std::string> failure;  // none: the geometry
    std::optional<std::string> warning;
  };
  // Pauses lie between attempts, so there is one fewer: three failures make three calls and two
  // pauses, with no sleep after the last. The warning belongs to a success that follows a failure,
  // and quotes the failure just before it.
  const std::vector<Case> cases = {
      {"at once", {probe_test_geometry()}, 1, 0, std::nullopt, std::nullopt},
      {"second attempt",
       {probe_test_failure(kNoMonitors), probe_test_geometry()},
       2,
       1,
       std::nullopt,
       "the display probe failed with \"no monitors found\" then succeeded on attempt 2; treating it as "
       "transient"},
      {"third attempt keeps the latest failure",
       {probe_test_failure("cannot open display"), probe_test_failure(kNoMonitors), probe_test_geometry()},
       3,
       2,
       std::nullopt,
       "the display probe failed with \"no monitors found\" then succeeded on attempt 3; treating it as "
       "transient"},
      {"three failures",
       {probe_test_failure("first"), probe_test_failure("second"), probe_test_failure(kNoMonitors)},
       3,
       2,
       std::string(kNoMonitors),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone, so a warning logged by an earlier case cannot satisfy or
    // break the checks below.
    common::LogCapture logs;
    ScriptedMonitorQuery scripted(c.script);
    const MonitorQuery query = scripted.query();
    int pauses = 0;
    const ProbeAnswer answer = run_through_pauses(probe_display(query, *clock_), pauses);
    EXPECT_EQ(scripted.calls(), c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    if (c.failure) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.failure);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, probe_test_geometry());
    }
    if (c.warning) {
      EXPECT_TRUE(logs.contains(*c.warning, kCaptureLogTarget));
    } else {
      // Holds for a success at once and for three failures alike: in the second case the caller
      // gets the error and no transient warning is logged.
      EXPECT_FALSE(probe_log_has(logs, kCaptureLogTarget, "the display probe failed"));
    }
  }
}

TEST_F(HostCaptureProbe, DesktopCaptureCapabilityFollowsTheProbe) {
  {
    // One failure before the success must not cost the capability.
    ScriptedMonitorQuery scripted({probe_test_failure(kNoMonitors), probe_test_geometry()});
    const MonitorQuery query = scripted.query();
    int pauses = 0;
    const auto offered = run_through_pauses(servable_display_capabilities(query, *clock_), pauses);
    const std::vector<compute_core::Capability> expected = {{"desktop_capture", "x11"}};
    EXPECT_EQ(offered, expected);
  }
  {
    // The single entry is repeated for each attempt, so the probe fails until its attempts are
    // used up.
    ScriptedMonitorQuery scripted({probe_test_failure(kNoMonitors)});
    const MonitorQuery query = scripted.query();
    int pauses = 0;
    const auto offered = run_through_pauses(servable_display_capabilities(query, *clock_), pauses);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(scripted.calls(), kDisplayProbeAttempts);
    EXPECT_TRUE(logs_.contains(
        "no servable display session (detected: x11): no monitors found; not reporting desktop_capture",
        "velkor_desktop_core::host_access"));
  }
}

}  // namespace
}  // namespace velkor::desktop_core
