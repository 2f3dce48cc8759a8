// The hub's shared operations: lifecycle events, the end announcement, closing a session's
// connection and stopping a connection task, and the subject check of the signaling handlers.

#include "server/session_hub/session_hub.h"

#include <gtest/gtest.h>

#include "server/signaling_handler/signaling_handler.h"
#include "session_hub/session_rig.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
using namespace std::chrono_literals;

TEST(SessionHubEvents, EventsReachTheSinkOnlyOnceOneIsInstalled) {
  st::SessionRig rig;
  // With no sink installed, the event has nowhere to go: the rig holds both ends of its channel,
  // and the hub gets the sender only in install_sink. The later drain finds s1 first, so s0 was
  // dropped rather than kept for replay.
  rig.hub->emit_lifecycle_event("s0", SessionLifecycleKind::kStarted, std::nullopt, "Ann");
  EXPECT_TRUE(rig.drain_events().empty());

  rig.install_sink();
  rig.hub->emit_lifecycle_event("s1", SessionLifecycleKind::kStarted, std::nullopt, "Ann");
  rig.clock->set_unix_ms(-5);  // a wall clock before the epoch stamps 0
  rig.hub->emit_lifecycle_event("s1", SessionLifecycleKind::kEnded, "viewer delete", std::nullopt);
  const auto events = rig.drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (SessionLifecycleEvent{"s1", SessionLifecycleKind::kStarted, std::nullopt, "Ann",
                                              1'700'000'000'000}));
  EXPECT_EQ(events[1],
            (SessionLifecycleEvent{"s1", SessionLifecycleKind::kEnded, "viewer delete", std::nullopt, 0}));

  rig.events.reset();  // host access stopped listening: the event is dropped without a word
  rig.hub->emit_lifecycle_event("s2", SessionLifecycleKind::kStarted, std::nullopt, std::nullopt);
  // An empty search text matches any line, so this demands that the hub's log target has written
  // nothing at all.
  EXPECT_FALSE(st::log_has(rig.logs, kSessionHubLogTarget, ""));
}

TEST(SessionHubEvents, SessionEndedCarriesOnlyTheFieldsThatAreSet) {
  struct Case {
    const char* id;
    SessionEndCode code;
    const char* reason;
    std::vector<std::uint8_t> bytes;
  };
  // Each field is a tag byte and its value: 0x0a is field 1 with a length, 0x10 is field 2 as a
  // varint, 0x1a is field 3 with a length. "no transport" is 12 characters, hence the 12. An empty
  // id or reason leaves out its tag as well, so the last case shrinks to two bytes.
  const std::vector<Case> cases = {
      {"s1", SessionEndCode::kExpired, "no transport", {0x0a, 2,   's', '1', 0x10, 2,   0x1a, 12,  'n', 'o',
                                                        ' ',  't', 'r', 'a', 'n',  's', 'p',  'o', 'r', 't'}},
      {"s1", SessionEndCode::kTargetStopping, "", {0x0a, 2, 's', '1', 0x10, 3}},
      {"", SessionEndCode::kHostRequest, "", {0x10, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_session_ended(c.id, c.code, c.reason), c.bytes) << c.id << " " << c.reason;
  }
}

TEST(SessionHubEvents, AFailedAnnouncementIsLoggedAfterTheEndedEventWentOut) {
  st::SessionRig rig;
  rig.install_sink();
  // The hub's publisher shares this connection, so closing it here makes the announcement's
  // publish fail.
  natsConnection_Close(rig.host.get());
  rig.run(rig.hub->announce_session_end("s1", "max age", SessionEndCode::kExpired));
  const auto events = rig.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "max age");
  EXPECT_TRUE(st::log_has(rig.logs, kSessionHubLogTarget, "failed to announce the end of session s1: "));
}

TEST(SessionHubConnections, ClosingASessionCancelsItClearsItsCandidatesAndStampsIt) {
  st::SessionRig rig;
  SessionEntry without = rig.entry("s1");
  // One candidate and one empty entry, so clearing is checked for both kinds.
  without.pending_ice = {std::string("{}"), std::nullopt};
  SessionEntry with = rig.entry("s2");
  with.connection.emplace(rig.fake_connection(with.cancel, st::FakeTaskEnd::kOnCancel));
  // Copied before the close, which empties the entry's connection and with it the handle that
  // holds this token.
  const runtime::CancellationToken connection = with.connection->cancel;
  // The rig stamps creation and disconnection with the same instant, so the clock has to move for
  // the new stamp to show.
  rig.clock->advance(7s);
  for (SessionEntry* entry : {&without, &with}) {
    rig.run(rig.hub->close_session_connection(*entry));
    EXPECT_TRUE(entry->cancel.is_cancelled());
    EXPECT_TRUE(entry->pending_ice.empty());
    EXPECT_EQ(entry->disconnected_at, entry->created_at + 7s);
    EXPECT_FALSE(entry->connection);
  }
  EXPECT_TRUE(connection.is_cancelled());
  EXPECT_FALSE(st::log_has(rig.logs, kSessionHubLogTarget, ""))
      << "a task that ended on its token is not logged";
}

TEST(SessionHubConnections, ATaskThatFailsOrHangsIsLoggedAndAHungOneAborted) {
  st::SessionRig rig;
  runtime::CancellationToken told;
  // stop_connection_task gets only the task's handle, so the test cancels the token itself
  // beforehand.
  told.cancel();
  rig.run(rig.hub->stop_connection_task(rig.fake_task(told, st::FakeTaskEnd::kThrowsOnCancel)));
  EXPECT_TRUE(rig.logs.contains("connection task join failed: connection blew up", kSessionHubLogTarget));

  // Started rather than run, because the test must move the clock while the stop is still waiting.
  auto stopping =
      rig.start(rig.hub->stop_connection_task(rig.fake_task(told, st::FakeTaskEnd::kIgnoresCancel)));
  // Waiting for the sleeper first matters: if the clock moved before the stop began to sleep, its
  // deadline would count from the later time. This stops one millisecond short of the bound.
  rig.advance_when_asleep(kConnectionStopBound - 1ms);
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  rig.clock->advance(1ms);
  ASSERT_EQ(stopping.wait_for(st::kRigWait), std::future_status::ready);
  EXPECT_TRUE(rig.logs.contains("connection task did not stop within 5s; aborting it", kSessionHubLogTarget));
}

}  // namespace
}  // namespace velkor::server
