// The session event reporter against the platform simulator: its batch and failure rules as a table,
// then the task: the live-session list, what a failed flush keeps for the next event, an abandoned
// flush sent again by the final flush, and the final flush's bound on a hand-driven clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "common/log.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "session_events/session_event_reporter.h"
#include "testing/eventually.h"
#include "testing/platform_fault_texts.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::desktop_core {
namespace {

using server::SessionLifecycleEvent;
using server::SessionLifecycleKind;
using std::chrono_literals::operator""s;
using testing::SimAnswer;
using testing::SimResponse;

// Scripted answers and request counts both go by this path, so it must match the path the reporter
// posts to.
constexpr const char* kEventsRoute = "/api/compute/session-events";
// SetUp registers this token for cmp-1, and token_ starts with it. A test that swaps in another
// text gets its reports refused with 401.
constexpr const char* kReporterApiToken = "api-token-of-cmp-1";

// A start carries no reason. The viewer may be empty, as a session can begin without a known
// viewer.
SessionLifecycleEvent reporter_started(std::string session_id, std::optional<std::string> viewer,
                                       std::uint64_t at) {
  return SessionLifecycleEvent{std::move(session_id), SessionLifecycleKind::kStarted, std::nullopt,
                               std::move(viewer), at};
}

// An end carries a reason and no viewer, the reverse of a start.
SessionLifecycleEvent reporter_ended(std::string session_id, std::string reason, std::uint64_t at) {
  return SessionLifecycleEvent{std::move(session_id), SessionLifecycleKind::kEnded, std::move(reason),
                               std::nullopt, at};
}

// `count` events of sessions "s0", "s1", ...: every fifth a start, the others ends.
std::vector<SessionEvent> reporter_queue(std::size_t count) {
  std::vector<SessionEvent> queue;
  for (std::size_t i = 0; i < count; ++i) {
    // The split decides how many events a failed flush can keep: of 10 events, s0 and s5 are
    // starts and 8 are ends; of 250, 50 are starts and 200 are ends.
    const bool start = i % 5 == 0;
    queue.push_back(SessionEvent{"s" + std::to_string(i),
                                 start ? SessionEventKind::kStarted : SessionEventKind::kEnded,
                                 start ? std::nullopt : std::optional<std::string>("viewer delete"),
                                 static_cast<std::int64_t>(1000 + i)});
  }
  return queue;
}

// Matches by prefix because several of these lines go on with error text that a test does not pin
// down. It looks at all lines the capture holds, so a test that repeats a flush needs a fresh
// capture for each round.
bool reporter_log_has(const common::LogCapture& capture, std::string_view prefix) {
  for (const auto& line : capture.lines()) {
    if (line.target == kSessionEventReporterLogTarget && line.text.starts_with(prefix)) return true;
  }
  return false;
}

// Counts lines of the reporter's log target whatever their text, so that a test can require
// silence and not just the absence of one message.
std::size_t reporter_log_lines(const common::LogCapture& capture) {
  std::size_t count = 0;
  for (const auto& line : capture.lines()) count += line.target == kSessionEventReporterLogTarget ? 1 : 0;
  return count;
}

// Runs one reporter against a simulated platform. The token, the off flag, the live list and the
// clock are shared with the reporter, so tests steer and inspect it through them. Members are
// destroyed in reverse order, so the fixture lets go of reporter_ before the token and client that
// it uses; tests that spawn a task join it before they end.
class SessionEventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    {
      // The simulator's routes work on this same state, so the tests take its mutex whenever they
      // touch it.
      std::lock_guard lock(platform_.mutex);
      platform_.computes["cmp-1"] = testing::SimCompute{"cmp-1",  "org-1", "ws-1", "UPUBLIC",        "ses-1",
                                                        "user-1", 1,       0,      kReporterApiToken};
    }
    testing::register_session_event_routes(*sim_, platform_);
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api);
    api_ = *api;
    // The token goes in as a callback, not as a value: a later set_api_token then reaches this
    // same reporter without building a new one.
    reporter_ = std::make_shared<SessionEventReporter>(SessionEventReporterParts{
        *api_, [this] { return api_token(); }, reporting_off_, live_sessions_, clock_});
  }

  std::string api_token() {
    // The reporter may ask for the token from a runtime thread while the test thread replaces it.
    std::lock_guard lock(token_mu_);
    return token_;
  }
  void set_api_token(std::string token) {
    std::lock_guard lock(token_mu_);
    token_ = std::move(token);
  }

  // Runs one flush to its end without the task. The coroutine works on the caller's queue in
  // place, so what is left in it afterwards is what the reporter kept.
  void post(std::vector<SessionEvent>& queue) {
    auto done = boost::asio::co_spawn(rt_.executor(), reporter_->post(queue, runtime::CancellationToken()),
                                      boost::asio::use_future);
    // This limit is real time. The manual clock does not move by itself, so a flush that hangs has
    // to be caught here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
  }

  // True only if the task ended within 30 s and its join gave a value. The readiness check comes
  // first because get() on an unfinished future would block without limit.
  bool join(runtime::JoinHandle<void>& task) {
    auto joined = boost::asio::co_spawn(rt_.executor(), task.join(), boost::asio::use_future);
    return joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready && joined.get().has_value();
  }

  // The session ids of every accepted report, each report as one list.
  std::vector<std::vector<std::string>> accepted_sessions() {
    // Only reports the platform accepted show up here; refused or unanswered ones are seen through
    // requests() alone. Comparing the two tells a report that failed from one that was never sent.
    std::lock_guard lock(platform_.mutex);
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : platform_.session_events.batches) {
      out.emplace_back();
      for (const auto& event : batch) out.back().push_back(event["sessionId"].get<std::string>());
    }
    return out;
  }

  // Counts what arrived since the last clear_requests, whether or not it was accepted.
  std::size_t requests() const { return sim_->requests_for("POST", kEventsRoute).size(); }

  common::LogCapture logs_;
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  std::optional<client_core::ApiClient> api_;
  std::mutex token_mu_;
  std::string token_ = kReporterApiToken;
  // The reporter sets this flag when the platform denies a report; tests clear it to stand for a
  // refreshed token.
  std::shared_ptr<std::atomic<bool>> reporting_off_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveSessionsHandle> live_sessions_ = std::make_shared<LiveSessionsHandle>();
  // Time moves only when a test advances it, so the bound on the final flush cannot run out by
  // chance on a slow machine.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<SessionEventReporter> reporter_;
};

// All rows share one reporter and one simulator, so each row first resets the token, the flag, the
// counts and the accepted batches that the row before it left behind.
TEST_F(SessionEventReporterTest, BatchAndFailureRules) {
  // The rows below fill these fields by position, so a field added or moved here shifts the values
  // of all rows.
  struct Case {
    const char* name;
    std::size_t queued;
    // Used up in order, one for each request. With none left, the route gives its usual answer.
    std::vector<SimAnswer> answers;
    // Sent with a token the platform does not know.
    bool stale_token = false;
    bool off_before = false;
    std::vector<std::size_t> accepted_batches;
    // Includes the request that failed, so it can be one more than the accepted batches.
    std::size_t requests;
    // What stays queued: that many events, all ended, the newest last.
    std::size_t kept;
    // Only a denial turns the flag on, and a flush never turns it off: the row that starts with it
    // on also ends with it on.
    bool off_after;
    // The one warning or info line the flush ends with; empty: nothing is logged.
    std::string log;
  };
  // A delay of zero leaves the answer to the route itself. It takes the first place in a script so
  // that the fault after it hits the second batch.
  auto through = [] { return SimAnswer::delay(std::chrono::milliseconds(0)); };
  auto answer = [](int status) {
    return SimAnswer::respond(SimResponse::json(status, {{"code", "some_code"}, {"message", "no"}}));
  };
  // A 4xx other than 429 drops the whole queue and turns reporting off; 429, 5xx, a broken
  // connection and an unreadable answer keep ended events. In the dropped-connection row s0 to s99
  // were accepted, and of the 150 left 30 are starts and 120 are ends; the limit of 100 cuts the
  // oldest 20, which leaves the ends from s126 to s249. In the first row reported=50 is the size
  // of the third batch, not the total.
  const std::vector<Case> cases = {
      {"250 events go as 100, 100 and 50",
       250,
       {},
       false,
       false,
       {100, 100, 50},
       3,
       0,
       false,
       "session events reported reported=50"},
      {"a dropped connection on the second batch keeps the newest 100 ended events",
       250,
       {through(), SimAnswer::drop_connection()},
       false,
       false,
       {100},
       2,
       100,
       false,
       "session event report failed; ended events kept for the next flush error=\"machine identity transport "
       "error:"},
      {"401 drops the queue and turns reporting off",
       250,
       {},
       true,
       false,
       {},
       1,
       0,
       true,
       "session event report denied; reporting is off until the token refreshes status=401 dropped=250"},
      {"404 is a refusal like any other 4xx",
       10,
       {answer(404)},
       false,
       false,
       {},
       1,
       0,
       true,
       "session event report denied; reporting is off until the token refreshes status=404 dropped=10"},
      {"429 keeps the ended events",
       10,
       {answer(429)},
       false,
       false,
       {},
       1,
       8,
       false,
       "session event report failed; ended events kept for the next flush error=\"machine identity rate "
       "limited "
       "(HTTP 429):"},
      {"503 keeps the ended events",
       10,
       {answer(503)},
       false,
       false,
       {},
       1,
       8,
       false,
       "session event report failed; ended events kept for the next flush error=\"machine identity transport "
       "error: "
       "HTTP 503"},
      {"an unreadable answer keeps the ended events",
       10,
       {SimAnswer::malformed_body(200)},
       false,
       false,
       {},
       1,
       8,
       false,
       "session event report failed; ended events kept for the next flush error=\"machine identity protocol "
       "error: "
       "invalid response body:"},
      {"with reporting off the queue is dropped unsent", 10, {}, false, true, {}, 0, 0, true, ""},
      {"an empty queue sends nothing", 0, {}, false, false, {}, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds this row's lines only, so a message from an earlier row cannot satisfy the check.
    common::LogCapture capture;
    sim_->clear_requests();
    {
      std::lock_guard lock(platform_.mutex);
      platform_.session_events.batches.clear();
    }
    // Without a script the route checks the token and answers by itself, which is how the 401 row
    // gets its refusal.
    if (!c.answers.empty()) sim_->script("POST", kEventsRoute, c.answers);
    set_api_token(c.stale_token ? "not-a-token" : kReporterApiToken);
    // The 401 and 404 rows leave the flag on. Without this store the next row would drop its queue
    // unsent.
    reporting_off_->store(c.off_before);

    auto queue = reporter_queue(c.queued);
    post(queue);

    std::vector<std::size_t> accepted;
    for (const auto& batch : accepted_sessions()) accepted.push_back(batch.size());
    EXPECT_EQ(accepted, c.accepted_batches);
    EXPECT_EQ(requests(), c.requests);
    // An answer left over would go to the next row's first request and spoil it.
    EXPECT_EQ(sim_->pending_answers(), 0u);
    // Fatal on purpose: queue.back() below must not run on an empty queue.
    ASSERT_EQ(queue.size(), c.kept);
    for (const auto& event : queue) {
      EXPECT_EQ(event.event, SessionEventKind::kEnded);
    }
    if (c.kept > 0) {
      // The last event made is an end in the rows that keep something (249 and 9 are not multiples
      // of five), so it has to survive as the newest.
      EXPECT_EQ(queue.back().session_id, "s" + std::to_string(c.queued - 1));
    }
    EXPECT_EQ(reporting_off_->load(), c.off_after);
    if (c.log.empty()) {
      EXPECT_EQ(reporter_log_lines(capture), 0u);
    } else {
      EXPECT_TRUE(reporter_log_has(capture, c.log)) << c.log;
    }
  }
}

// The platform can accept a report and still turn down a single event in it. That is no failed
// flush: s3 is an ended event, which a failure would have kept, yet the queue comes back empty.
TEST_F(SessionEventReporterTest, AnEventThatIsNotAppliedIsLoggedOnceAndNotSentAgain) {
  {
    std::lock_guard lock(platform_.mutex);
    platform_.session_events.outcomes["s3"] = "unknown_session";
  }
  auto queue = reporter_queue(5);
  post(queue);
  EXPECT_TRUE(queue.empty());
  std::size_t warnings = 0;
  for (const auto& line : logs_.lines()) {
    // Compares the whole line, so the session and the outcome must both be named in it.
    warnings += line.text == "session event was not applied session=s3 outcome=unknown_session" ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(accepted_sessions().size(), 1u);
}

// Calls the sending function directly with 101 events, since the reporter's own flush splits its
// queue and would not reach this limit.
TEST_F(SessionEventReporterTest, AMoreThanFullBatchIsRefusedBeforeSending) {
  const auto events = reporter_queue(kMaxSessionEventBatch + 1);
  auto answer = boost::asio::co_spawn(rt_.executor(),
                                      report_session_events(*api_, kReporterApiToken, events, std::nullopt),
                                      boost::asio::use_future);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto refused = answer.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "machine identity protocol error: session event batches carry at most 100 entries");
  // The refusal comes from the client side; the platform sees no request at all.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(SessionEventReporterTest, TheTaskKeepsTheLiveSessionListAndSendsEachEventAsItArrives) {
  auto running = spawn_session_event_reporter(rt_.executor(), reporter_);
  auto list = live_sessions_->sessions.subscribe();
  const std::vector<SessionLifecycleEvent> events = {
      reporter_started("s1", "Grace Hopper", 1000),
      reporter_started("s2", std::nullopt, 2000),
      // Only the viewer of a listed session changes.
      reporter_started("s1", "Grace B. Hopper", 3000),
      reporter_ended("s2", "viewer delete", 4000),
  };
  for (const auto& event : events) ASSERT_TRUE(running.sink.try_send(event));
  // This state is reached only after the fourth event: the new viewer name appears while s2 is
  // still listed, and the size falls back to 1 when s2 ends. The size is tested first because the
  // list starts empty.
  ASSERT_TRUE(testing::eventually(
      [&] { return list.borrow().size() == 1 && list.borrow()[0].viewer == "Grace B. Hopper"; }));
  // The repeated start kept the first start's time, 1000 and not 3000.
  EXPECT_EQ(list.borrow(), (std::vector<LiveSession>{{"s1", "Grace B. Hopper", 1000}}));
  EXPECT_EQ(live_sessions_json(list.borrow()).dump(),
            R"([{"session_id":"s1","viewer":"Grace B. Hopper","since_unix_ms":1000}])");

  // Every event reaches the platform in order; a start has no reason key.
  auto sent = [&] {
    // Joins the reports into one array, so the check below is on the order of the events and not
    // on how they were grouped. The ordered JSON type keeps the keys as sent, which lets the dump
    // be compared as text.
    std::lock_guard lock(platform_.mutex);
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& batch : platform_.session_events.batches) {
      for (const auto& event : batch) all.push_back(event);
    }
    return all;
  };
  ASSERT_TRUE(testing::eventually([&] { return sent().size() == events.size(); }));
  // The viewer's name is in the local list but not in what is sent.
  EXPECT_EQ(sent().dump(), R"([{"sessionId":"s1","event":"started","atUnixMs":1000},)"
                           R"({"sessionId":"s2","event":"started","atUnixMs":2000},)"
                           R"({"sessionId":"s1","event":"started","atUnixMs":3000},)"
                           R"({"sessionId":"s2","event":"ended","reason":"viewer delete","atUnixMs":4000}])");

  // An end of a session nobody listed changes nothing but still wakes the list's watchers.
  list.mark_seen();
  ASSERT_TRUE(running.sink.try_send(reporter_ended("unknown", "target shutdown", 5000)));
  ASSERT_TRUE(testing::eventually([&] { return list.has_changed(); }));
  EXPECT_EQ(list.borrow().size(), 1u);

  // The last sender gone ends the task.
  { auto last = std::move(running.sink); }
  EXPECT_TRUE(join(running.task));
  // No waiting is needed after the join. The end of the unlisted session was reported too,
  // although the list had nothing to remove.
  EXPECT_EQ(sent().size(), events.size() + 1);
}

TEST_F(SessionEventReporterTest, AFailedFlushKeepsItsEndedEventsForTheNextEvent) {
  sim_->script("POST", kEventsRoute, {SimAnswer::respond(SimResponse::json(503, {{"code", "unavailable"}}))});
  auto running = spawn_session_event_reporter(rt_.executor(), reporter_);
  ASSERT_TRUE(running.sink.try_send(reporter_ended("s1", "viewer delete", 1000)));
  // Wait for the failure before sending the second event, so that s2 cannot arrive while the first
  // flush is still under way.
  ASSERT_TRUE(testing::eventually([&] { return reporter_log_has(logs_, "session event report failed"); }));
  EXPECT_EQ(requests(), 1u);

  // No timer sends it again: it goes with the next event, in one report.
  ASSERT_TRUE(running.sink.try_send(reporter_ended("s2", "viewer delete", 2000)));
  ASSERT_TRUE(testing::eventually([&] { return accepted_sessions().size() == 1; }));
  // The kept event goes ahead of the newer one, in the same report.
  EXPECT_EQ(accepted_sessions(), (std::vector<std::vector<std::string>>{{"s1", "s2"}}));
  EXPECT_EQ(requests(), 2u);
  running.token.cancel();
  EXPECT_TRUE(join(running.task));
}

// An abandoned flush differs from a failed one: the whole queue stays, starts included, and no
// failure is logged.
TEST_F(SessionEventReporterTest, CancellingAWaitingFlushAbandonsItAndTheFinalFlushSendsTheQueueAgain) {
  sim_->script("POST", kEventsRoute, {SimAnswer::respond(SimResponse::hang())});
  auto running = spawn_session_event_reporter(rt_.executor(), reporter_);
  ASSERT_TRUE(running.sink.try_send(reporter_started("s1", "Grace Hopper", 1000)));
  ASSERT_TRUE(running.sink.try_send(reporter_ended("s1", "viewer delete", 2000)));
  // The cancel has to hit a request that is already waiting for its answer; sent earlier, it could
  // end the task before any flush began.
  ASSERT_TRUE(sim_->wait_for_requests("POST", kEventsRoute, 1, std::chrono::seconds(30)));

  running.token.cancel();
  EXPECT_TRUE(join(running.task));
  // Both entries are s1, its start and its end. A failed flush would have kept only the end.
  EXPECT_EQ(accepted_sessions(), (std::vector<std::vector<std::string>>{{"s1", "s1"}}));
  EXPECT_FALSE(reporter_log_has(logs_, "session event report failed"));
  EXPECT_FALSE(reporter_log_has(logs_, "the final session event flush did not finish in time"));
}

TEST_F(SessionEventReporterTest, TheFinalFlushIsGivenUpAfterThreeSeconds) {
  // Two hanging answers are needed: the first holds the ordinary flush until the cancel, the
  // second holds the final flush, which would otherwise be accepted.
  sim_->script("POST", kEventsRoute,
               {SimAnswer::respond(SimResponse::hang()), SimAnswer::respond(SimResponse::hang())});
  auto running = spawn_session_event_reporter(rt_.executor(), reporter_);
  ASSERT_TRUE(running.sink.try_send(reporter_ended("s1", "viewer delete", 1000)));
  ASSERT_TRUE(sim_->wait_for_requests("POST", kEventsRoute, 1, std::chrono::seconds(30)));
  running.token.cancel();
  ASSERT_TRUE(sim_->wait_for_requests("POST", kEventsRoute, 2, std::chrono::seconds(30)));
  // The time limit must be parked on the clock before it is advanced. A wait that began after the
  // advance would count from the later time and not end.
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleeper_count() == 1; }));
  EXPECT_EQ(clock_->next_deadline(), clock_->now() + kFinalSessionEventFlushBound);
  clock_->advance(kFinalSessionEventFlushBound);
  EXPECT_TRUE(join(running.task));
  EXPECT_TRUE(logs_.contains("the final session event flush did not finish in time; quitting anyway",
                             kSessionEventReporterLogTarget));
  EXPECT_TRUE(accepted_sessions().empty());
}

TEST_F(SessionEventReporterTest, WhileReportingIsOffTheListIsKeptButNothingIsSent) {
  // The first flush is answered with 401, which turns reporting off.
  set_api_token("not-a-token");
  auto running = spawn_session_event_reporter(rt_.executor(), reporter_);
  ASSERT_TRUE(running.sink.try_send(reporter_started("s1", "Grace Hopper", 1000)));
  ASSERT_TRUE(testing::eventually([&] { return reporting_off_->load(); }));
  EXPECT_EQ(requests(), 1u);

  // With a valid token back in place, only the flag can explain that nothing more is sent.
  set_api_token(kReporterApiToken);
  ASSERT_TRUE(running.sink.try_send(reporter_started("s2", std::nullopt, 2000)));
  ASSERT_TRUE(testing::eventually([&] { return live_sessions_->sessions.borrow().size() == 2; }));
  running.token.cancel();
  EXPECT_TRUE(join(running.task));
  // Checked after the join, so it covers the final flush as well.
  EXPECT_EQ(requests(), 1u);

  // A fresh token turns reporting on again for a later task.
  reporting_off_->store(false);
  // The same reporter serves a second task; it reads the flag anew through the shared pointer.
  auto again = spawn_session_event_reporter(rt_.executor(), reporter_);
  ASSERT_TRUE(again.sink.try_send(reporter_ended("s2", "viewer delete", 3000)));
  ASSERT_TRUE(testing::eventually([&] { return accepted_sessions().size() == 1; }));
  // The starts of s1 and s2 were dropped while reporting was off and are not made up for later.
  EXPECT_EQ(accepted_sessions(), (std::vector<std::vector<std::string>>{{"s2"}}));
  again.token.cancel();
  EXPECT_TRUE(join(again.task));
}

// The platform having a bad minute on the session-events route: each fault fails one flush, which keeps
// only the ended events; the next flush sends them with what came since, and nothing the platform took
// is sent again.
using SessionEventReporterFaultTest = SessionEventReporterTest;

TEST_F(SessionEventReporterFaultTest, EachFaultKeepsTheEndedEventsForTheNextFlush) {
  client_core::HttpClientOptions quick;
  // Faults that leave a request without an answer then end after 300 ms of real time instead of
  // the client's usual limit.
  quick.request_timeout = std::chrono::milliseconds(300);
  auto api = client_core::build_api_client(sim_->origin(), quick);
  ASSERT_TRUE(api);
  // A second reporter with the impatient client, sharing the fixture's token, flag and clock. What
  // a flush keeps lives in the caller's queue, so one const reporter serves all rounds.
  const SessionEventReporter reporter(SessionEventReporterParts{*api, [this] { return api_token(); },
                                                                reporting_off_, live_sessions_, clock_});
  const auto flush = [&](std::vector<SessionEvent>& queue) {
    auto done = boost::asio::co_spawn(rt_.executor(), reporter.post(queue, runtime::CancellationToken()),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
  };
  // Grows by one report for each fault. The platform's batches are not cleared between rounds, so
  // a report sent twice in any round would show up in the comparison.
  std::vector<std::vector<std::string>> accepted;
  for (const auto fault : testing::kSimFaults) {
    const std::string name(testing::sim_fault_name(fault));
    SCOPED_TRACE(name);
    common::LogCapture capture;
    sim_->clear_requests();
    sim_->fail_next("POST", kEventsRoute, fault);
    // The fault's name in each id keeps the sessions of different rounds apart.
    std::vector<SessionEvent> queue = {{"start-" + name, SessionEventKind::kStarted, std::nullopt, 1000},
                                       {"end-" + name, SessionEventKind::kEnded, "viewer delete", 2000}};
    flush(queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].session_id, "end-" + name);
    const std::string sentence = "session event report failed; ended events kept for the next flush";
    const std::string error = testing::machine_error_text(fault);
    bool warned = false;
    for (const auto& line : capture.lines()) {
      // Where the error text is known in full, the whole line must match. Otherwise only its
      // beginning is known, so the check takes the start of the line and the retained count at its
      // end.
      warned =
          warned ||
          (testing::machine_error_is_whole(fault)
               ? line.text == common::log_fields(sentence, {{"error", error}, {"retained", "1"}})
               : line.text.starts_with(sentence + " error=\"" + error) && line.text.ends_with(" retained=1"));
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(requests(), 1u);
    // None of these faults counts as a denial, so the next flush may send.
    EXPECT_FALSE(reporting_off_->load());

    // Joins the kept end in the queue; the second flush then sends both in one report, the older
    // first.
    queue.push_back({"next-" + name, SessionEventKind::kEnded, "viewer delete", 3000});
    flush(queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(requests(), 2u);
    accepted.push_back({"end-" + name, "next-" + name});
    EXPECT_EQ(accepted_sessions(), accepted) << "each report the platform took, once";
  }
}

}  // namespace
}  // namespace velkor::desktop_core
