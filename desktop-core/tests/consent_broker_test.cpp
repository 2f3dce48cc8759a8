// The consent broker's outcomes on a hand-driven clock: the owner admitted without a prompt, allow,
// deny, silence, an answer just inside the window, a withdrawn request and a broker that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "desktop_core/consent_broker.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "server/auth/session_auth.h"
#include "testing/eventually.h"

namespace velkor::desktop_core {
namespace {

using server::ConsentDecision;
using std::chrono_literals::operator""s;

// The manual clock's starting time. With the 30 s window, a request made at once expires at
// 1'700'000'030'000, the value the JSON test expects.
constexpr std::int64_t kConsentTestWallClock = 1'700'000'000'000;

// Without `capabilities` the viewer has no grant at all, which is different from a grant with an
// empty list.
std::shared_ptr<const server::ViewerIdentity> consent_test_viewer(
    std::string user_id, std::string name, std::optional<std::string> email,
    std::optional<std::vector<std::string>> capabilities) {
  auto viewer = std::make_shared<server::ViewerIdentity>();
  viewer->user_id = std::move(user_id);
  viewer->display_name = std::move(name);
  viewer->email = std::move(email);
  if (capabilities) viewer->grant = server::GrantDetails{"ignored", std::move(*capabilities), {}};
  return viewer;
}

std::shared_ptr<const server::ViewerIdentity> consent_test_grace() {
  return consent_test_viewer("user-2", "Grace Hopper", "grace@example.com",
                             std::vector<std::string>{"input", "clipboard"});
}

// Compares only the start of each line, so a test can rule out a message whatever viewer or
// decision follows it.
bool consent_log_has(const common::LogCapture& capture, std::string_view prefix) {
  for (const auto& line : capture.lines()) {
    if (line.target == kConsentLogTarget && line.text.starts_with(prefix)) return true;
  }
  return false;
}

// Requests run on the runtime's threads while the test body runs on its own, so the helpers poll
// or join with a bound instead of reading a result at once.
class ConsentBrokerTest : public ::testing::Test {
 protected:
  // One request as a session hub makes it, on a strand of its own.
  runtime::JoinHandle<ConsentDecision> ask(std::string session_id,
                                           std::shared_ptr<const server::ViewerIdentity> viewer) {
    return runtime::spawn(rt_.executor(), broker_->request(std::move(session_id), std::move(viewer)));
  }

  // Blocks the test thread for at most 30 real seconds. A request that never ends and one whose
  // join fails both give nothing, which fails the comparison with a decision instead of hanging
  // the test.
  std::optional<ConsentDecision> outcome(runtime::JoinHandle<ConsentDecision>& handle) {
    auto joined = boost::asio::co_spawn(rt_.executor(), handle.join(), boost::asio::use_future);
    if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    auto result = joined.get();
    if (!result) return std::nullopt;
    return *result;
  }

  bool pending_count_is(std::size_t count) const {
    return testing::eventually([&] { return broker_->pending_now().size() == count; });
  }

  // The request's timer is armed once the clock holds a sleeper.
  bool waiting_on_clock(std::size_t sleepers) const {
    return testing::eventually([&] { return clock_->sleeper_count() == sleepers; });
  }

  // Declared first and so destroyed last: the capture outlives the runtime whose tasks log into
  // it.
  common::LogCapture logs_;
  runtime::Runtime rt_{2, 1};
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(kConsentTestWallClock);
  std::shared_ptr<ConsentBroker> broker_ = std::make_shared<ConsentBroker>(clock_);
};

TEST_F(ConsentBrokerTest, TheOwnerIsAdmittedWithoutAPromptAndWithoutAnId) {
  broker_->set_owner("user-1");
  auto watcher = broker_->pending();
  auto owner = ask("ses-owner", consent_test_viewer("user-1", "Ada Lovelace", std::nullopt, std::nullopt));
  EXPECT_EQ(outcome(owner), ConsentDecision::kAllowed);
  // The watch never changed, so the request was not even listed for a moment. The clock without
  // sleepers shows that no timer was armed either.
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_EQ(clock_->sleeper_count(), 0u);
  EXPECT_TRUE(logs_.contains("admitting the machine owner without a prompt viewer=\"Ada Lovelace\"",
                             kConsentLogTarget));

  // The next request someone else makes takes the first id.
  auto other = ask("ses-2", consent_test_grace());
  ASSERT_TRUE(pending_count_is(1));
  EXPECT_EQ(broker_->pending_now().front().request_id, 1u);
  broker_->decide(1, false);
  EXPECT_EQ(outcome(other), ConsentDecision::kDenied);
}

// The same viewer who is admitted unasked in the test above; here `set_owner` was never called, so
// the request has to be answered.
TEST_F(ConsentBrokerTest, WithoutAKnownOwnerEveryViewerIsAsked) {
  auto owner_account =
      ask("ses-1", consent_test_viewer("user-1", "Ada Lovelace", std::nullopt, std::nullopt));
  ASSERT_TRUE(pending_count_is(1));
  broker_->decide(1, true);
  EXPECT_EQ(outcome(owner_account), ConsentDecision::kAllowed);
}

TEST_F(ConsentBrokerTest, APendingRequestIsShownAsTheInterfaceReadsIt) {
  auto with_grant = ask("ses-1", consent_test_grace());
  // Waiting for the first request to be listed before making the second fixes the ids. Both run on
  // the runtime's threads, and either could otherwise take id 1.
  ASSERT_TRUE(pending_count_is(1));
  auto bare = ask("ses-2", consent_test_viewer("user-3", "Linus", std::nullopt, std::nullopt));
  ASSERT_TRUE(pending_count_is(2));

  // Compared as dumped text, so the order of the keys counts too. A missing email is shown as null
  // and a missing grant as an empty list.
  const auto expected = nlohmann::ordered_json::parse(R"([
    {"request_id": 1, "session_id": "ses-1", "viewer_name": "Grace Hopper", "viewer_email": "grace@example.com",
     "capabilities": ["input", "clipboard"], "expires_at_unix_ms": 1700000030000},
    {"request_id": 2, "session_id": "ses-2", "viewer_name": "Linus", "viewer_email": null,
     "capabilities": [], "expires_at_unix_ms": 1700000030000}])");
  EXPECT_EQ(consent_requests_json(broker_->pending_now()).dump(), expected.dump());

  // Answering the second leaves the first pending; a second answer to it changes nothing.
  broker_->decide(2, true);
  EXPECT_EQ(outcome(bare), ConsentDecision::kAllowed);
  ASSERT_TRUE(pending_count_is(1));
  EXPECT_EQ(broker_->pending_now().front().request_id, 1u);
  // Id 2 is already answered and 99 was never given out; neither may touch request 1.
  broker_->decide(2, false);
  broker_->decide(99, false);
  EXPECT_EQ(broker_->pending_now().size(), 1u);
  broker_->decide(1, false);
  EXPECT_EQ(outcome(with_grant), ConsentDecision::kDenied);
  EXPECT_TRUE(broker_->pending_now().empty());
}

TEST_F(ConsentBrokerTest, AClockBeforeTheEpochShowsTheWindowFromZero) {
  clock_->set_unix_ms(-5'000);
  auto request = ask("ses-1", consent_test_grace());
  ASSERT_TRUE(pending_count_is(1));
  // The clock reads -5'000, which counts as 0: the window ends at 0 + 30'000, not at 25'000.
  EXPECT_EQ(broker_->pending_now().front().expires_at_unix_ms, 30'000);
  broker_->decide(1, true);
  EXPECT_EQ(outcome(request), ConsentDecision::kAllowed);
}

// Every way a shown request can end: it always leaves the pending list.
TEST_F(ConsentBrokerTest, EachOutcomeTakesTheRequestOffTheList) {
  enum class Ending { kAllow, kDeny, kAllowAt29Seconds, kSilence, kBrokerGone };
  struct Case {
    const char* name;
    Ending ending;
    ConsentDecision decision;
    const char* decision_name;
  };
  const std::vector<Case> cases = {
      {"allow", Ending::kAllow, ConsentDecision::kAllowed, "Allowed"},
      {"deny", Ending::kDeny, ConsentDecision::kDenied, "Denied"},
      {"allow at 29 s", Ending::kAllowAt29Seconds, ConsentDecision::kAllowed, "Allowed"},
      {"silence for 30 s", Ending::kSilence, ConsentDecision::kTimedOut, "TimedOut"},
      {"the broker goes away", Ending::kBrokerGone, ConsentDecision::kTimedOut, "TimedOut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker numbers its requests from 1 again, so each case can answer id 1. It also
    // replaces the one the last case drops.
    broker_ = std::make_shared<ConsentBroker>(clock_);
    // A capture of this case's own, so that a line from an earlier case cannot satisfy the check
    // below.
    common::LogCapture capture;
    auto pending = broker_->pending();
    auto request = ask("ses-1", consent_test_grace());
    ASSERT_TRUE(pending_count_is(1));
    // The clock may move only once the timer is armed. If it advanced by 29 s before that, the
    // window would be counted from the later time and the last second would not close it.
    ASSERT_TRUE(waiting_on_clock(1));
    switch (c.ending) {
      case Ending::kAllow:
        broker_->decide(1, true);
        break;
      case Ending::kDeny:
        broker_->decide(1, false);
        break;
      case Ending::kAllowAt29Seconds:
        clock_->advance(29s);
        ASSERT_FALSE(request.is_finished());
        broker_->decide(1, true);
        break;
      case Ending::kSilence:
        // Two steps, 29 s and then 1 s, show both that the request is still open just before the
        // window ends and that it ends at 30 s.
        clock_->advance(29s);
        ASSERT_FALSE(request.is_finished());
        clock_->advance(1s);
        break;
      case Ending::kBrokerGone:
        // Drops the fixture's broker while the request waits. It ends as timed out although the
        // clock has not moved.
        broker_.reset();
        break;
    }
    EXPECT_EQ(outcome(request), c.decision);
    // Read through the receiver taken earlier, because `broker_` is null after the last case.
    EXPECT_TRUE(pending.borrow().empty());
    EXPECT_TRUE(capture.contains(
        std::string("incoming session consent resolved viewer=\"Grace Hopper\" decision=") + c.decision_name,
        kConsentLogTarget));
    // The timer must be gone on every path, also where the answer came before the window closed.
    EXPECT_EQ(clock_->sleeper_count(), 0u);
  }
}

TEST_F(ConsentBrokerTest, AWithdrawnRequestLeavesTheListAtOnceAndSilently) {
  auto request = ask("ses-1", consent_test_grace());
  ASSERT_TRUE(pending_count_is(1));
  ASSERT_TRUE(waiting_on_clock(1));
  request.abort();
  // The abort takes effect on the runtime's threads, so the list and the sleeper count are polled.
  // The clock stands still, so it is not the window's end that empties the list.
  ASSERT_TRUE(pending_count_is(0));
  EXPECT_TRUE(testing::eventually([&] { return clock_->sleeper_count() == 0; }));
  EXPECT_FALSE(consent_log_has(logs_, "incoming session consent resolved"));
  // A late answer finds nothing to decide.
  broker_->decide(1, true);
  EXPECT_TRUE(broker_->pending_now().empty());
}

}  // namespace
}  // namespace velkor::desktop_core
