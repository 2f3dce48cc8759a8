/*
 * The tests run forwarders, which turn each value of a watch into a named event with a JSON
 * payload, and record what comes out. The forwarders work on the runtime's executor while the test
 * body waits with eventually, so both sides meet only in EmittedEvents under its mutex. Each test
 * first waits for the initial value to be sent and only then makes a change, since a change made
 * earlier could take the place of the initial value and upset the counts.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command_world.h"
#include "commands/forward_events.h"
#include "testing/eventually.h"

namespace velkor::app::test {
namespace {

// Every emitted event, and for each what its on-change step had seen by then.
struct EmittedEvents {
  // Guards all the fields below; the forwarders' callbacks and the test body both touch them.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  int steps = 0;
  std::vector<int> steps_before_emit;

  // The event name arrives as a view and the payload by reference, so both are stored as owned
  // strings that stay readable after the callback returns.
  EventEmitter emitter() {
    return [this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
      // Pushed under the same lock as the event, so entry i here belongs to events[i].
      steps_before_emit.push_back(steps);
    };
  }
  // Returns a copy, so a caller can inspect the result without holding the lock. It takes mu
  // itself, and the mutex is not recursive, so it must not be called with mu held.
  std::vector<std::pair<std::string, std::string>> of(std::string_view event) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) {
      if (e.first == event) out.push_back(e);
    }
    return out;
  }
};

class ForwardWatchTest : public CommandWorld {};

TEST_F(ForwardWatchTest, EachValueIsSentAtStartAndAfterEveryChangeInTheCommandsForm) {
  EmittedEvents emitted;
  ForwarderSteps steps;
  // Only the status watch gets a step here, so the counter follows status values alone.
  steps.status = [&](const compute_core::ComputeStatus&) {
    std::lock_guard lock(emitted.mu);
    ++emitted.steps;
  };
  forward_interface_events(rt_.executor(), *supervisor_, checker_, emitted.emitter(), std::move(steps));
  const std::pair<std::string_view, const char*> initial[] = {
      {kStatusEvent, "compute_status"},       {kConsentEvent, "pending_consent"},
      {kPolicyEvent, "local_policy"},         {kPreferencesEvent, "app_preferences"},
      {kMachineEvent, "machine_description"}, {kReachabilityEvent, "reachability"},
      {kSessionsEvent, "live_sessions"},      {kUpdateEvent, "update_state"},
  };
  // The order of the first events is not fixed, so the wait is for the total of eight and the
  // checks below look each one up by name.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(emitted.mu);
    return emitted.events.size() == std::size(initial);
  }));
  // The payload must equal the command's own answer byte for byte, so the page can parse an event
  // and a read in the same way.
  for (const auto& [event, command] : initial) {
    SCOPED_TRACE(event);
    const auto sent = emitted.of(event);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, call(command)->dump());
  }
  EXPECT_EQ(emitted.of(kReachabilityEvent)[0].second, R"("unknown")");

  // The same value again is a change too; the step runs before each emission.
  supervisor_->publish_status(compute_core::ComputeStatus::not_enrolled());
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kStatusEvent).size() == 2; }));
  EXPECT_EQ(call("set_host_access", {{"allowed", false}}), CommandOutcome(nullptr));
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kPolicyEvent).size() == 2; }));
  EXPECT_EQ(emitted.of(kPolicyEvent)[1].second,
            R"({"host_access":"blocked","container_execution":"allowed"})");
  // Taken only after the last call to of, which locks for itself. The count is 2: one step for the
  // initial status and one for the republished one, while the policy change adds none.
  std::lock_guard lock(emitted.mu);
  EXPECT_EQ(emitted.steps, 2);
}

TEST_F(ForwardWatchTest, AForwarderSendsTheLastValueOfAClosingWatchAndEnds) {
  EmittedEvents emitted;
  // Held in an optional so that reset can destroy the sender, and with it close the watch, in the
  // middle of the test.
  std::optional<runtime::WatchSender<UpdateState>> owner(
      runtime::make_watch<UpdateState>(UpdateState{}).first);
  forward_watch<UpdateState>(rt_.executor(), owner->subscribe(), kUpdateEvent, {}, emitted.emitter());
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kUpdateEvent).size() == 1; }));
  // The sender goes away right after the send, so the forwarder may find the watch already closed
  // when it wakes. The value must still come out as the second event.
  owner->send(UpdateState{UpdateState::Phase::kInstalling, "2.0.0", "notes", 5, std::nullopt});
  owner.reset();
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kUpdateEvent).size() == 2; }));
  EXPECT_EQ(
      emitted.of(kUpdateEvent)[1].second,
      R"({"phase":"installing","version":"2.0.0","notes":"notes","lastCheckedUnixMs":5,"failure":null})");
}

TEST_F(ForwardWatchTest, ATextThatIsNotUtf8IsSentWithAReplacementCharacterAndTheForwarderGoesOn) {
  EmittedEvents emitted;
  runtime::WatchSender<UpdateState> owner = runtime::make_watch<UpdateState>(UpdateState{}).first;
  forward_watch<UpdateState>(rt_.executor(), owner.subscribe(), kUpdateEvent, {}, emitted.emitter());
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kUpdateEvent).size() == 1; }));
  // A failure naming a path in a legacy encoding.
  owner.send(UpdateState{.failure = client_core::CommandError{client_core::ErrorCode::unexpected,
                                                              "cannot keep /opt/\xe9t\xe9/velkor"}});
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kUpdateEvent).size() == 2; }));
  // Each lone 0xE9 byte is invalid UTF-8 and becomes EF BF BD, the encoding of U+FFFD, while the
  // letters around it stay. The last piece is an ordinary literal because a raw string would keep
  // the hex escapes as text.
  EXPECT_EQ(emitted.of(kUpdateEvent)[1].second,
            R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,)"
            R"("failure":{"code":"unexpected","detail":)"
            "\"cannot keep /opt/\xef\xbf\xbdt\xef\xbf\xbd/velkor\"}}");
  // A third event shows that the forwarder survived the bad text.
  owner.send(UpdateState{.version = "2.0.0"});
  ASSERT_TRUE(testing::eventually([&] { return emitted.of(kUpdateEvent).size() == 3; }));
}

}  // namespace
}  // namespace velkor::app::test
