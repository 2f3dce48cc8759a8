// The signaling connection supervisor on a hand-driven clock against nats-server (JWT mode) and the
// simulator's credentials route: the renewal schedule with refusals, and a connection that ended
// because its server went away, renewed once the server is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "host_access_support.h"
#include "testing/platform_fault_texts.h"

namespace velkor::desktop_core::host_access_test {
namespace {

using std::chrono_literals::operator""s;

std::int64_t signaling_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the wall clock has moved on, so that the next credentials carry another expiry than
// the last ones: the supervisor tells links apart by their expiry.
void signaling_expiry_moves_on() {
  const std::int64_t before = signaling_wall_ms();
  ASSERT_TRUE(testing::eventually([&] { return signaling_wall_ms() > before + 1; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(1)));
}

class SignalingSupervisorTest : public HostAccessWorld {
 public:
  SignalingSupervisorTest() { clock_ = manual_; }

  // True once a wait parked on the clock ends within [shortest, longest] from now. The sessions' sweep
  // waits on the same clock, so the supervisor's wait is one of several.
  bool parked_within(runtime::Clock::duration shortest, runtime::Clock::duration longest) {
    return testing::eventually([&] {
      const auto now = manual_->now();
      const auto parked = manual_->deadlines();
      return std::any_of(parked.begin(), parked.end(), [&](runtime::Clock::time_point deadline) {
        return deadline - now >= shortest && deadline - now <= longest;
      });
    });
  }

  // True once a parked wait ends exactly `wait` from now.
  bool parked_for(runtime::Clock::duration wait) { return parked_within(wait, wait); }

  bool logged(std::string_view prefix) {
    return testing::eventually([&] { return log_has(logs_, kHostAccessLogTarget, prefix); });
  }

  std::optional<std::int64_t> link_expiry(HostAccess& host) {
    return run_on(rt_, [](HostAccess& h) -> boost::asio::awaitable<std::optional<std::int64_t>> {
      auto state = co_await h.state().lock();
      if (!state->link) co_return std::nullopt;
      co_return state->link->expires_at_unix_ms;
    }(host));
  }

  std::shared_ptr<runtime::ManualClock> manual_ = std::make_shared<runtime::ManualClock>(signaling_wall_ms());
};

TEST_F(SignalingSupervisorTest, RenewsOnScheduleThroughRefusals) {
  // Past the credentials' expiry: every cycle waits the shortest time.
  manual_->set_unix_ms(signaling_wall_ms() + 2 * 3600 * 1000);
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  ASSERT_TRUE(parked_for(30s));

  // A second Instance replaces the expired link. The old connection closes, which wakes the waiting
  // task; it finds another link in place and only waits again.
  signaling_expiry_moves_on();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-b")));
  EXPECT_EQ(credential_requests(), 2u);
  ASSERT_TRUE(logged("the signaling connection ended; reissuing credentials"));
  ASSERT_TRUE(parked_for(30s));
  EXPECT_EQ(credential_requests(), 2u);

  refuse_credentials(3);
  manual_->advance(30s);
  ASSERT_TRUE(logged("signaling credential refresh failed error=\"cannot obtain signaling credentials: "));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(testing::eventually([&] {
      for (const auto& line : logs_.lines()) {
        if (line.text.starts_with("signaling credential refresh failed") &&
            line.text.ends_with("attempt=" + std::to_string(attempt))) {
          return true;
        }
      }
      return false;
    }));
    ASSERT_TRUE(parked_for(2s * attempt));
    manual_->advance(2s * attempt);
  }
  // After the third pause, the round's pause, then a new cycle that waits again.
  ASSERT_TRUE(parked_for(30s));
  manual_->advance(30s);
  ASSERT_TRUE(parked_for(30s));
  EXPECT_EQ(credential_requests(), 5u);
  const auto old_expiry = link_expiry(*host);

  // The renewal succeeds with ten minutes left on the new credentials: the next wait is about eight.
  signaling_expiry_moves_on();
  manual_->set_unix_ms(signaling_wall_ms() + 50 * 60 * 1000);
  manual_->advance(30s);
  ASSERT_TRUE(logged("signaling credentials refreshed; endpoints swapped"));
  EXPECT_EQ(credential_requests(), 6u);
  EXPECT_NE(link_expiry(*host), old_expiry);
  EXPECT_TRUE(create_served("inst-a"));
  EXPECT_TRUE(create_served("inst-b"));
  ASSERT_TRUE(parked_within(std::chrono::minutes(8) - 30s, std::chrono::minutes(8) + 30s));

  // Cancelling while it waits ends the task at once.
  run_on(rt_, host->stop_serving("done"));
  EXPECT_EQ(shape(*host), Shape{});
}

TEST_F(SignalingSupervisorTest, RenewsAConnectionWhoseServerWentAway) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // The supervisor waits for the credentials' expiry, far beyond the sweep's period.
  ASSERT_TRUE(parked_within(std::chrono::minutes(1), std::chrono::hours(24)));

  // Past its reconnect budget the connection ends; the first attempt finds no server.
  nats_->stop();
  ASSERT_TRUE(logged("the signaling connection ended; reissuing credentials"));
  ASSERT_TRUE(logged("signaling credential refresh failed error=\"cannot connect to SIGNALING NATS at "));
  ASSERT_TRUE(parked_for(2s));

  auto restarted = nats_->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  manual_->advance(2s);
  ASSERT_TRUE(logged("signaling credentials refreshed; endpoints swapped"));
  // The handlers subscribe on the new connection.
  EXPECT_TRUE(create_served("inst-a"));
}

// The platform having a bad minute on the credentials route, with a client that gives up after 300 ms:
// the first connection of a start, and a renewal.
class SignalingFaultTest : public SignalingSupervisorTest {
 public:
  SignalingFaultTest() { api_http_.request_timeout = std::chrono::milliseconds(300); }

  static std::string credentials_error(testing::SimFault fault) {
    return "cannot obtain signaling credentials: " + testing::machine_error_text(fault);
  }
};

TEST_F(SignalingFaultTest, EachFaultFailsOneStartAndTheNextStartServes) {
  for (const auto fault : testing::kSimFaults) {
    SCOPED_TRACE(testing::sim_fault_name(fault));
    auto host = make_host();
    const std::size_t before = credential_requests();
    sim_->fail_next("POST", kCredentialsRoute, fault);
    auto failed = run_on(rt_, host->start_instance("inst-a"));
    ASSERT_FALSE(failed);
    if (testing::machine_error_is_whole(fault)) {
      EXPECT_EQ(failed.error(), credentials_error(fault));
    } else {
      EXPECT_TRUE(failed.error().starts_with(credentials_error(fault))) << failed.error();
    }
    EXPECT_EQ(shape(*host), Shape{});
    EXPECT_EQ(credential_requests(), before + 1);

    ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
    EXPECT_TRUE(create_served("inst-a"));
    EXPECT_EQ(credential_requests(), before + 2);
    run_on(rt_, host->stop_serving("done"));
  }
}

TEST_F(SignalingFaultTest, EachFaultFailsOneRenewalAttemptAndTheNextAttemptRenews) {
  // Past the credentials' expiry: every cycle waits the shortest time.
  manual_->set_unix_ms(signaling_wall_ms() + 2 * 3600 * 1000);
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  for (const auto fault : testing::kSimFaults) {
    SCOPED_TRACE(testing::sim_fault_name(fault));
    ASSERT_TRUE(parked_for(30s));
    const std::size_t before = credential_requests();
    const std::size_t failures =
        log_count(logs_, kHostAccessLogTarget, "signaling credential refresh failed");
    const std::size_t renewals = log_count(logs_, kHostAccessLogTarget, "signaling credentials refreshed");
    signaling_expiry_moves_on();
    sim_->fail_next("POST", kCredentialsRoute, fault);
    manual_->advance(30s);
    ASSERT_TRUE(testing::eventually([&] {
      return log_count(logs_, kHostAccessLogTarget, "signaling credential refresh failed") == failures + 1;
    }));
    std::string failure;
    for (const auto& line : logs_.lines()) {
      if (line.text.starts_with("signaling credential refresh failed")) failure = line.text;
    }
    const std::string expected = common::log_fields("signaling credential refresh failed",
                                                    {{"error", credentials_error(fault)}, {"attempt", "1"}});
    if (testing::machine_error_is_whole(fault)) {
      EXPECT_EQ(failure, expected);
    } else {
      EXPECT_TRUE(
          failure.starts_with("signaling credential refresh failed error=\"" + credentials_error(fault)))
          << failure;
      EXPECT_TRUE(failure.ends_with(" attempt=1")) << failure;
    }
    ASSERT_TRUE(parked_for(2s));
    manual_->advance(2s);
    ASSERT_TRUE(testing::eventually([&] {
      return log_count(logs_, kHostAccessLogTarget, "signaling credentials refreshed") == renewals + 1;
    }));
    EXPECT_EQ(credential_requests(), before + 2);
    EXPECT_TRUE(create_served("inst-a"));
  }
  run_on(rt_, host->stop_serving("done"));
}

}  // namespace
}  // namespace velkor::desktop_core::host_access_test
