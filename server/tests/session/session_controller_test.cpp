// The session controller against a real nats-server on a manual clock: what it publishes for the
// connections' commands, how host-side ends, the sweep and shutdown end sessions, and what host
// access sees through the lifecycle sink.

#include "server/session/session_controller.h"

#include <gtest/gtest.h>

#include "proto/decode.h"
#include "server/session/signaling_endpoint.h"
#include "session_hub/session_rig.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
using namespace std::chrono_literals;

// The session rig with a controller over its hub. Starting the controller is a separate step, so a
// test can first add sessions, move the manual clock or fill the command channel, and so decide
// what the first sweep sees.
struct ControllerRig : st::SessionRig {
  ControllerRig() { install_sink(); }

  void start_controller() { task.emplace(controller->start_controller()); }

  // Passes the sender and the command as coroutine parameters, not captures, so both live in the
  // coroutine frame and do not depend on the lambda object. Success means only that the channel
  // took the command; a test must still wait for a publication or a log line before it checks the
  // effect.
  void send(SessionCommand command) {
    run([](runtime::Sender<SessionCommand> commands, SessionCommand c) -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await commands.send(std::move(c)));
    }(controller->commands(), std::move(command)));
  }

  // Waits for the controller's answer without moving the clock, so it suits a running or already
  // finished controller. A request that has to time out goes through start() instead, with the
  // clock advanced while it is pending.
  bool end(const std::string& id, const std::string& reason) {
    return run(controller->request_session_end(id, reason));
  }

  // The next thing published is the end of `id` with `code` and `reason`.
  void expect_next_end(const std::string& id, std::uint32_t code, const std::string& reason) {
    // Consumes one publication, so calls must follow the order of the expected ends. A failed
    // ASSERT leaves only this helper and the calling test goes on.
    const auto ended = viewer->next_published();
    ASSERT_TRUE(ended) << "no end of " << id;
    EXPECT_EQ(ended->subject, "session." + id + ".ended.compute-1.instance-1");
    const auto message = st::decode_ended(*ended);
    EXPECT_EQ(message.code(), code);
    EXPECT_EQ(message.reason(), reason);
  }

  // Waits for the controller task to end after the shutdown token fired.
  void stop() {
    // The token has to fire before the join, or the loop would keep running and the join would not
    // return. A connection that ignores its cancel also holds the join until the manual clock
    // moves, so tests with one do the shutdown by hand.
    shutdown.cancel();
    ASSERT_TRUE(task);
    EXPECT_TRUE(run(task->join()));
    task.reset();
  }

  // Built from the hub and runtime of the base class, which exist before any member here. Members
  // are destroyed in reverse order, so the task handle goes before the controller.
  std::shared_ptr<SessionController> controller =
      std::make_shared<SessionController>(hub, SignalingHandlers{}, runtime.executor());
  std::optional<runtime::JoinHandle<void>> task;
};

// "s1" is never added to the rig, so each publication here is made without a session entry. The
// answer travels as its plain JSON text, while candidates are wrapped in a RemoteIce message.
TEST(SessionController, PublishesAnswersAndCandidatesInOrderEvenForSessionsNoLongerListed) {
  ControllerRig rig;
  rig.start_controller();
  rig.send(session_command::Answer{"s1", R"({"type":"answer","sdp":"v=0"})"});
  rig.send(session_command::LocalIce{"s1", R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 4000 typ host"})"});
  rig.send(session_command::LocalIce{"s1", std::string()});
  rig.send(session_command::LocalIce{"s1", std::nullopt});

  const auto answer = rig.viewer->next_published();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->subject, "session.s1.answer.compute-1.instance-1");
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), R"({"type":"answer","sdp":"v=0"})");

  struct Expected {
    std::optional<std::string> ice;
  };
  // An empty string and no value are different cases: the first must arrive as a present but empty
  // field, the second as an absent one. Checking has_ice() keeps them apart, since ice() alone
  // reads as empty for both.
  const std::vector<Expected> candidates = {
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 4000 typ host"})"}, {std::string()}, {std::nullopt}};
  for (const auto& expected : candidates) {
    const auto published = rig.viewer->next_published();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->subject, "session.s1.ice.compute-1.instance-1");
    auto ice = proto::decode<session::v1::RemoteIce>(published->payload, proto::kMaxNatsPayload);
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->session_id(), "s1");
    EXPECT_EQ(ice->has_ice(), expected.ice.has_value());
    if (expected.ice) {
      EXPECT_EQ(ice->ice(), *expected.ice);
    }
  }
  rig.stop();
}

// The ConnectionClosed command carries only a session id, so a late notice could hit a newer
// connection of the same session. The fired cancel token is what tells the two apart.
TEST(SessionController, ConnectionClosedDetachesOnlyAConnectionWhoseTokenFired) {
  ControllerRig rig;
  rig.add_session("stale", std::nullopt, st::FakeTaskEnd::kOnCancel);
  rig.add_session("live", std::nullopt, st::FakeTaskEnd::kOnCancel);
  // The stale session's connection has been told to end; the live one is a newer connection.
  rig.run([](std::shared_ptr<SessionHub> hub) -> boost::asio::awaitable<void> {
    const bool found = co_await hub->visit_session("stale", [](SessionEntry& stale) {
      stale.connection->cancel.cancel();
      // A candidate left waiting, so that the later check for an empty list shows the detach
      // cleared it.
      stale.pending_ice.push_back(std::string("{}"));
    });
    EXPECT_TRUE(found);
  }(rig.hub));
  // Without this step a new disconnect stamp would equal the creation time and the "stamped" check
  // could not see it. Three seconds also stay well below the 15 s limit for sessions without
  // transport.
  rig.clock->advance(3s);
  rig.start_controller();
  rig.send(session_command::ConnectionClosed{"stale"});
  rig.send(session_command::ConnectionClosed{"live"});
  // Sent last as a marker: commands are taken in order, so once its log line appears the two
  // before it have been handled.
  rig.send(session_command::ConnectionClosed{"unknown"});
  EXPECT_TRUE(testing::eventually(
      [&] { return st::log_has(rig.logs, kSessionLogTarget, "ConnectionClosed: \"unknown\""); }));

  struct State {
    bool connected;
    bool pending_empty;
    bool stamped;
  };
  // Copies three facts out during the visit, so no reference to the entry outlives it. For a
  // missing session the expectation fails and an all-false State is returned.
  auto state = [&](const std::string& id) {
    return rig.run([](std::shared_ptr<SessionHub> hub, std::string id) -> boost::asio::awaitable<State> {
      auto state = co_await hub->visit_session(id, [](const SessionEntry& entry) {
        return State{entry.connection.has_value(), entry.pending_ice.empty(),
                     entry.disconnected_at > entry.created_at};
      });
      EXPECT_TRUE(state.has_value());
      co_return state.value_or(State{});
    }(rig.hub, id));
  };
  const State stale = state("stale");
  EXPECT_FALSE(stale.connected);
  EXPECT_TRUE(stale.pending_empty);
  EXPECT_TRUE(stale.stamped);
  const State live = state("live");
  EXPECT_TRUE(live.connected);
  EXPECT_FALSE(live.stamped);
  EXPECT_TRUE(rig.drain_events().empty());  // a closed connection does not end its session
  rig.stop();
}

TEST(SessionController, HostSideEndIsAnnouncedWithCodeOneAndAnsweredOnce) {
  ControllerRig rig;
  rig.add_session("s1", "Ann", st::FakeTaskEnd::kOnCancel);
  rig.start_controller();
  EXPECT_TRUE(rig.end("s1", "ended by the person at the host"));
  // The first request removed the entry, so a repeat gets the same false as an id that never
  // existed, and neither publishes anything.
  EXPECT_FALSE(rig.end("s1", "ended by the person at the host"));
  EXPECT_FALSE(rig.end("nobody", "ended by the person at the host"));

  const auto ended = rig.viewer->next_published();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->subject, "session.s1.ended.compute-1.instance-1");
  const auto message = st::decode_ended(*ended);
  EXPECT_EQ(message.session_id(), "s1");
  EXPECT_EQ(message.code(), 1u);
  EXPECT_EQ(message.reason(), "ended by the person at the host");
  EXPECT_FALSE(rig.viewer->next_published(200ms)) << "one announcement only";

  const auto events = rig.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The timestamp can be compared exactly because the manual clock has not moved since the session
  // ended.
  EXPECT_EQ(events[0],
            (SessionLifecycleEvent{"s1", SessionLifecycleKind::kEnded, "ended by the person at the host",
                                   std::nullopt, static_cast<std::uint64_t>(rig.clock->unix_ms())}));
  EXPECT_TRUE(rig.session_ids().empty());
  EXPECT_TRUE(st::log_has(rig.logs, kSessionLogTarget, "ending session s1: ended by the person at the host"));
  EXPECT_FALSE(st::log_has(rig.logs, kSessionLogTarget, "ending session nobody"));
  rig.stop();
}

// The bounds are the 15 s limit without transport plus the 10 s sweep interval: a session that
// reaches the limit just after one sweep waits for the next. Here it survives at 12 s and is ended
// at 22 s.
TEST(SessionController, SweepEndsASessionNeverStartedBetweenFifteenAndTwentyFiveSeconds) {
  ControllerRig rig;
  rig.add_session("idle", "Ann");
  rig.clock->advance(2s);  // created 2 s before the controller's first sweep
  rig.start_controller();
  // Sweeps at 0, 10 and 20 s after the start: the session is 2, 12 and 22 s old then.
  rig.advance_when_asleep(10s);
  EXPECT_FALSE(rig.viewer->next_published(300ms));
  EXPECT_EQ(rig.session_ids(), std::vector<std::string>{"idle"});
  rig.advance_when_asleep(10s);

  rig.expect_next_end("idle", 2, "no transport");
  EXPECT_TRUE(rig.session_ids().empty());
  EXPECT_TRUE(
      st::log_has(rig.logs, kSessionLogTarget, "collecting expired session idle (user Some(\"Ann\"))"));
  rig.stop();
}

TEST(SessionController, SweepEndsAConnectedSessionAtItsMaximumAge) {
  ControllerRig rig;
  const auto session = rig.add_session("old", std::nullopt, st::FakeTaskEnd::kOnCancel);
  // The first sweep sees the session 5 s short of the maximum age and keeps it; the second, 10 s
  // later, sees it 5 s past. The attached connection keeps the "no transport" rule out of play, so
  // the reason must be "max age".
  rig.clock->advance(kMaxSessionAge - 5s);
  rig.start_controller();
  rig.advance_when_asleep(10s);

  const auto ended = rig.viewer->next_published();
  ASSERT_TRUE(ended);
  const auto message = st::decode_ended(*ended);
  EXPECT_EQ(message.session_id(), "old");
  EXPECT_EQ(message.code(), 2u);
  EXPECT_EQ(message.reason(), "max age");
  // Polled because the end can reach the viewer before the connection's cancellation is visible
  // here.
  EXPECT_TRUE(testing::eventually([&] { return session.is_cancelled(); }));
  EXPECT_TRUE(testing::eventually([&] {
    return st::log_has(rig.logs, kSessionLogTarget, "collecting expired session old (user None)");
  }));
  rig.stop();
}

TEST(SessionController, ShutdownAnnouncesEverySessionBeforeStoppingConnectionsAndKeepsTheEntries) {
  ControllerRig rig;
  // The connection of "a" never ends by itself: its stop waits kConnectionStopBound on the manual clock.
  rig.add_session("a", std::nullopt, st::FakeTaskEnd::kIgnoresCancel);
  rig.add_session("b");
  rig.start_controller();
  // Fires the token directly because stop() would join at once, while the connection of "a" waits
  // for a clock that only this test advances.
  rig.shutdown.cancel();

  // Both ends are out while the stuck connection still holds the shutdown up.
  for (const char* id : {"a", "b"}) {
    const auto published = rig.viewer->next_published();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->subject, std::string("session.") + id + ".ended.compute-1.instance-1");
    const auto message = st::decode_ended(*published);
    EXPECT_EQ(message.code(), 3u);
    EXPECT_EQ(message.reason(), "target shutdown");
  }
  EXPECT_FALSE(rig.task->is_finished());
  rig.advance_when_asleep(kConnectionStopBound);
  EXPECT_TRUE(rig.run(rig.task->join()));
  EXPECT_TRUE(rig.logs.contains("connection task did not stop within 5s; aborting it", kSessionHubLogTarget));
  EXPECT_TRUE(rig.logs.contains("shut down session controller", kSessionLogTarget));

  // Unlike a host-side end or a sweep, shutdown leaves the entries in the map, but each must have
  // lost its connection and have its own token cancelled.
  EXPECT_EQ(rig.session_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rig.run([](std::shared_ptr<SessionHub> hub) -> boost::asio::awaitable<bool> {
    co_return co_await hub->visit_sessions([](const SessionMap& sessions) {
      return std::none_of(sessions.begin(), sessions.end(), [](const auto& session) {
        return session.second.connection || !session.second.cancel.is_cancelled();
      });
    });
  }(rig.hub)));
  EXPECT_EQ(rig.drain_events().size(), 2u);
  rig.task.reset();
}

// A request can stall in two places, each with its own log text. With a full channel the command
// is never queued ("no room"); with a free slot it is queued but nobody replies ("no answer").
// Both give up after kEndAnswerWait.
TEST(SessionController, EndRequestsToAControllerThatIsGoneOrStuckAnswerFalse) {
  // Never started, so nobody takes the command; with its channel full, no room ever comes either.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    ControllerRig stuck;
    for (std::size_t i = 0; full && i < kSessionCommandCapacity; ++i) {
      auto [answer_tx, answer_rx] = runtime::make_oneshot<bool>();
      // try_send returns at once, so filling the channel cannot block although nothing drains it.
      // One refused send would mean the channel was full too early.
      ASSERT_TRUE(stuck.controller->commands().try_send(
          SessionCommand{session_command::End{"queued", "r", std::move(answer_tx)}}));
    }
    // Started without waiting, because the timeout runs on the manual clock and needs the advance
    // on the next line.
    auto answer = stuck.start(stuck.controller->request_session_end("s1", "r"));
    stuck.advance_when_asleep(kEndAnswerWait);
    ASSERT_EQ(answer.wait_for(st::kRigWait), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(
        stuck.logs.contains(std::string(full ? "no room" : "no answer") +
                                " for the termination of session s1 within 15s; the controller loop is not "
                                "consuming commands",
                            kSessionLogTarget));
  }
  {
    ControllerRig gone;
    gone.start_controller();
    gone.stop();  // the task has ended and dropped its receiver
    // The dropped receiver refuses the command, so false comes back without any clock advance and
    // no timeout is logged.
    EXPECT_FALSE(gone.end("s1", "r"));
    EXPECT_FALSE(st::log_has(gone.logs, kSessionLogTarget, "no answer"));
  }
}

TEST(SessionController, OrphanedSessionsAreAllAnnouncedWithCodeThreeBeforeAnyConnectionIsStopped) {
  ControllerRig rig;
  // The connection of "a" never ends by itself: its stop waits kConnectionStopBound on the manual clock.
  const auto a = rig.add_session("a", std::nullopt, st::FakeTaskEnd::kIgnoresCancel);
  const auto b = rig.add_session("b", std::nullopt, st::FakeTaskEnd::kOnCancel);
  const auto c = rig.add_session("c");
  // Called on a controller that was never started, so no loop or sweep takes part. Since "a" never
  // stops by itself, ends sent one by one after each stop would leave "b" and "c" unannounced in
  // the loop below.
  auto ending = rig.start(rig.controller->end_orphaned_sessions("the session controller stopped"));
  for (const char* id : {"a", "b", "c"}) {
    const auto ended = rig.viewer->next_published();
    ASSERT_TRUE(ended) << id << " not announced while the first connection's stop waits";
    const auto message = st::decode_ended(*ended);
    EXPECT_EQ(message.session_id(), id);
    EXPECT_EQ(message.code(), 3u);
    EXPECT_EQ(message.reason(), "the session controller stopped");
    EXPECT_TRUE(rig.logs.contains(std::string("ending orphaned session ") + id + " of a stopped controller",
                                  kSessionLogTarget));
  }
  // Every session is closed before the first stop's wait ends.
  EXPECT_TRUE(testing::eventually([&] { return a.is_cancelled() && b.is_cancelled() && c.is_cancelled(); }));
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  rig.advance_when_asleep(kConnectionStopBound);
  ASSERT_EQ(ending.wait_for(st::kRigWait), std::future_status::ready);
  EXPECT_TRUE(rig.logs.contains("connection task did not stop within 5s; aborting it", kSessionHubLogTarget));
  // Here the entries are removed, whereas a regular shutdown keeps them.
  EXPECT_TRUE(rig.session_ids().empty());
  EXPECT_EQ(rig.drain_events().size(), 3u);
}

TEST(SessionController, SweepDetachesAConnectionThatEndedUnannouncedAndEndsItsSessionWithoutTransport) {
  ControllerRig rig;
  rig.add_session("lost", "Ann", st::FakeTaskEnd::kOnCancel);
  rig.add_session("live", std::nullopt, st::FakeTaskEnd::kOnCancel);
  // Whether the session's attached connection task has ended; none when no connection is attached.
  auto connection_ended = [&](const std::string& id) {
    // Two kinds of absence meet here: no such session, which fails the expectation, and a session
    // with no connection attached. Both come back as nullopt.
    return rig.run(
        [](std::shared_ptr<SessionHub> hub, std::string id) -> boost::asio::awaitable<std::optional<bool>> {
          auto ended = co_await hub->visit_session(id, [](const SessionEntry& entry) -> std::optional<bool> {
            if (!entry.connection) return std::nullopt;
            return entry.connection->task.is_finished();
          });
          EXPECT_TRUE(ended.has_value());
          co_return ended.value_or(std::nullopt);
        }(rig.hub, id));
  };
  // The lost session's connection task ends, and its ConnectionClosed notice never arrives.
  rig.run([](std::shared_ptr<SessionHub> hub) -> boost::asio::awaitable<void> {
    const bool found =
        co_await hub->visit_session("lost", [](SessionEntry& lost) { lost.connection->cancel.cancel(); });
    EXPECT_TRUE(found);
  }(rig.hub));
  // An empty optional does not equal true, so this passes only while the connection is still
  // attached and its task has finished. It must hold before the controller starts, or the sweep at
  // 0 s would find the task running and the later times would shift.
  ASSERT_TRUE(testing::eventually([&] { return connection_ended("lost") == true; }));

  rig.start_controller();
  // The first sweep (at 0 s) detaches the ended connection; the one 20 s later finds the session 15 s
  // without transport.
  rig.advance_when_asleep(10s);
  // At this sweep the session has been without transport for 10 s, below the 15 s limit; at the
  // next it has been 20 s.
  EXPECT_FALSE(rig.viewer->next_published(300ms))
      << "a session whose connection just ended may still restart";
  EXPECT_TRUE(
      st::log_has(rig.logs, kSessionLogTarget, "connection of session lost ended unannounced; detaching it"));
  rig.advance_when_asleep(10s);

  rig.expect_next_end("lost", 2, "no transport");
  EXPECT_FALSE(rig.viewer->next_published(300ms)) << "the session with a running connection stays";
  EXPECT_EQ(rig.session_ids(), std::vector<std::string>{"live"});
  // Exactly false means still attached and still running; a detached connection would give
  // nullopt.
  EXPECT_EQ(connection_ended("live"), std::optional<bool>(false));
  rig.stop();
}

}  // namespace
}  // namespace velkor::server
