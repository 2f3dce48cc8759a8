// The reconnect-delay rule and the client-event handler that CONTROL and SIGNALING share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "nats/nats_event.h"
#include "runtime/cancellation.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using Kind = NatsClientEvent::Kind;

constexpr std::string_view kControlTarget = "velkor_compute_core::control";

TEST(NatsReconnectDelay, FirstAttemptIsImmediateAndLaterOnesWaitThreeSeconds) {
  const std::pair<int, std::chrono::milliseconds> cases[] = {{0, 0ms}, {1, 0ms}, {2, 3s}, {3, 3s}, {15, 3s}};
  for (const auto& [attempts, delay] : cases) {
    EXPECT_EQ(nats_reconnect_delay(attempts), delay) << "attempt " << attempts;
  }
}

std::vector<common::CapturedLogLine> control_lines(const common::LogCapture& capture) {
  std::vector<common::CapturedLogLine> out;
  for (auto& line : capture.lines()) {
    if (line.target == kControlTarget) out.push_back(std::move(line));
  }
  return out;
}

// Closing and an exhausted reconnect budget end the connection; errors and the budget are warned of
// before the end fires; every other event passes quietly.
TEST(HandleNatsEvent, EachEventLogsItsWarningAndFiresTheEndOnlyWhenItEndsTheConnection) {
  const struct {
    std::string name;
    NatsClientEvent event;
    bool fires;
    std::optional<std::string> warning;
  } cases[] = {
      {"closed", {Kind::kClosed, {}}, true, std::nullopt},
      {"server error",
       {Kind::kServerError, "Permissions Violation for Publish to x"},
       false,
       R"(NATS server error link=signaling error="Permissions Violation for Publish to x")"},
      {"budget exhausted",
       {Kind::kReconnectBudgetExhausted, {}},
       true,
       "NATS reconnect budget exhausted; the client has given up link=signaling"},
      {"other", {Kind::kOther, "slow consumer"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture capture;
    runtime::CancellationToken ended;
    // Whether the warning was already written when the signal fired: it must come first.
    std::atomic<bool> logged_before_firing{false};
    auto registration = ended.on_cancel([&] { logged_before_firing = !control_lines(capture).empty(); });

    handle_nats_event("signaling", ended, c.event);
    EXPECT_EQ(ended.is_cancelled(), c.fires);
    const auto lines = control_lines(capture);
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, common::LogLevel::kWarn);
      EXPECT_EQ(lines[0].text, *c.warning);
      if (c.fires) {
        EXPECT_TRUE(logged_before_firing);
      }
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0].text;
    }

    // Firing twice is harmless, and a connection without a signal (CONTROL) only logs.
    handle_nats_event("signaling", ended, c.event);
    EXPECT_EQ(ended.is_cancelled(), c.fires);
    handle_nats_event("control", std::nullopt, c.event);
  }
}

}  // namespace
}  // namespace velkor::compute_core
