/*
 * Checks how a viewer connection starts, supervises and tears down its tasks, with stub tasks in
 * place of the real children and a manual clock in place of real waiting. A rig builds one
 * connection, hands it stubs whose endings the test picks, and keeps the far ends of its channels,
 * its cancellation token and its peer. Each stub writes its start and its cancelled or aborted end
 * to a shared journal. The tests wait until the connection reaches a known point, cancel it or let
 * signaling end, then compare the journal, the log lines and the commands left for the controller.
 * A rig serves one connection, because starting it moves the command sender away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/connection_test_support.h"
#include "runtime/runtime.h"
#include "server/connection/viewer_connection.h"
#include "support/capture_test_support.h"
#include "support/fake_webrtc.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using connection_test::connection_lines;
using connection_test::Watched;
using fake_webrtc::FakeLocalTrack;
using fake_webrtc::FakePeerConnection;
using fake_webrtc::FakeRtpSender;

// What the tasks of a connection did, in order: "started X", "ended X", "aborted X".
class TaskJournal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool has(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& e : entries_) {
      if (e.starts_with(prefix)) found.push_back(e);
    }
    return found;
  }

 private:
  // Stubs write from the runtime while the test thread reads, so every access takes this lock and
  // readers get copies, not references.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

SessionCommand closed_notice(const std::string& session_id) {
  return SessionCommand{session_command::ConnectionClosed{session_id}};
}

enum class StubEnd {
  kOnCancel,       // success once the token fires
  kErrorOnCancel,  // an error once the token fires
  kIgnoresCancel,  // only an abort ends it
  kFailsAtOnce,    // an error before teardown
  kPanicsAtOnce,   // an exception before teardown
  kWhenTold,       // the result the test sends
};

// Body shared by all stub children. The parameters are taken by value because the coroutine runs
// on after the call that created it has returned. The early endings come first, so those stubs
// never look at the token.
boost::asio::awaitable<ConnectionTaskResult> stub_task(
    std::string name, std::shared_ptr<TaskJournal> journal, runtime::CancellationToken token, StubEnd end,
    std::optional<runtime::Receiver<ConnectionTaskResult>> told) {
  // Written before any ending is chosen, so even a child that fails at once leaves a start entry.
  journal->add("started " + name);
  if (end == StubEnd::kFailsAtOnce) co_return connection_failure(name + " failed early");
  if (end == StubEnd::kPanicsAtOnce) throw std::runtime_error(name + " blew up");
  if (end == StubEnd::kWhenTold) {
    // This ending needs `told` to hold a receiver. If the channel closes without a result, the
    // stub ends with a default result, which counts as success.
    auto result = co_await told->recv();
    journal->add("ended " + name);
    co_return result.value_or(ConnectionTaskResult{});
  }
  if (end == StubEnd::kIgnoresCancel) {
    // Nothing else can reach this local token, so the wait below ends only by the exception that
    // an abort raises.
    runtime::CancellationToken never;
    try {
      co_await never.cancelled();
    } catch (...) {
      journal->add("aborted " + name);
      // Passing the exception on lets the task end as aborted. Swallowed, it would lead on to the
      // wait for the real token and add an "ended" entry as well.
      throw;
    }
  }
  co_await token.cancelled();
  journal->add("ended " + name);
  if (end == StubEnd::kErrorOnCancel) co_return connection_failure(name + " failed at the end");
  co_return ConnectionTaskResult{};
}

// The ending of each child. The defaults all honour cancellation, so a test sets only the children
// that should misbehave.
struct StubEnds {
  StubEnd rtcp_video = StubEnd::kOnCancel;
  StubEnd rtcp_audio = StubEnd::kOnCancel;
  StubEnd signaling = StubEnd::kOnCancel;
  StubEnd cursor = StubEnd::kOnCancel;
  StubEnd display = StubEnd::kOnCancel;
  StubEnd clipboard = StubEnd::kOnCancel;
};

// One viewer's connection task with stub children, the real track writers and a manual clock.
class ConnectionRig {
 public:
  // The two channels are split here: the rig keeps the controller's receiver and the signaling
  // result's sender, while the opposite ends wait to be moved into the connection and a stub.
  explicit ConnectionRig(std::size_t command_room = kSessionCommandCapacity) {
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(command_room);
    commands_tx_.emplace(std::move(commands_tx));
    commands.emplace(std::move(commands_rx));
    auto [told_tx, told_rx] = runtime::make_channel<ConnectionTaskResult>(1);
    tell_signaling.emplace(std::move(told_tx));
    told_rx_.emplace(std::move(told_rx));
  }

  // Call once per rig, since building the connection moves the command sender out. The reader and
  // signaling stubs are already spawned while the connection is being built, before its own task
  // starts. The future becomes ready when that task ends.
  std::future<void> start(StubEnds ends = {}, bool clipboard_allowed = true) {
    return capture_test::start_on_strand(runtime_.executor(),
                                         run_connection(make_connection(ends, clipboard_allowed)));
  }
  // The commands the controller's channel holds now.
  std::vector<SessionCommand> commands_now() {
    // Takes the commands out of the channel, so a second call sees only what arrived in between.
    std::vector<SessionCommand> found;
    while (auto command = commands->try_recv()) found.push_back(std::move(*command));
    return found;
  }
  void advance_when_waiting(runtime::Clock::duration by) {
    // Time moved before the connection sleeps would not count towards its wait, so the advance
    // must follow the sleeper's registration.
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(by);
  }
  // Moves the clock on by `step` whenever the teardown waits, until the task has finished. A step
  // may land on a wait that was about to end anyway, which then ends as it would have.
  void finish_advancing(std::future<void>& task, runtime::Clock::duration step) {
    ASSERT_TRUE(testing::eventually([&] {
      // A zero wait only polls. Finishing is checked before the clock moves, so a finished task
      // ends the loop without another step.
      if (task.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
      if (clock->sleeper_count() == 1) clock->advance(step);
      return false;
    }));
    // Rethrows whatever the task ended with, so a failed connection fails the test.
    task.get();
  }
  // Sends until the channel refuses: with room for one command, exactly one notice goes in. Must
  // come before `start`, which moves the sender away.
  void fill_commands(const std::string& session_id) {
    while (commands_tx_->try_send(closed_notice(session_id))) {
    }
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<TaskJournal> journal = std::make_shared<TaskJournal>();
  std::shared_ptr<FakePeerConnection> peer = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakeLocalTrack> video_track = std::make_shared<FakeLocalTrack>();
  // The stubs and the connection hold copies that share one state, so cancelling here reaches them
  // all, and a cancel by the connection is visible here.
  runtime::CancellationToken cancel;
  // Both watches begin in the connected state, so no test has to drive a handshake first.
  Watched<bool> connected{true};
  Watched<webrtc::PeerConnectionState> peer_state{webrtc::PeerConnectionState::Connected};
  runtime::BroadcastSender<EncodedFrame> video_frames = runtime::make_broadcast<EncodedFrame>(16).first;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count = connection_test::make_viewer_count();
  // Optional so that a test can drop the receiver and thereby close the controller's channel.
  std::optional<runtime::Receiver<SessionCommand>> commands;
  std::optional<runtime::Sender<ConnectionTaskResult>> tell_signaling;

 private:
  // Builds the factories the connection calls to create its channel children. Each captures its
  // own copies of the journal pointer and the ending, because it is called after `ends` has gone
  // out of scope.
  ConnectionChildren stub_children(const StubEnds& ends) {
    ConnectionChildren children;
    children.cursor = [journal = journal, end = ends.cursor](auto, auto, auto,
                                                             runtime::CancellationToken token, auto, auto) {
      return stub_task("cursor", journal, std::move(token), end, std::nullopt);
    };
    children.display = [journal = journal, end = ends.display](auto, auto, auto,
                                                               runtime::CancellationToken token) {
      return stub_task("display", journal, std::move(token), end, std::nullopt);
    };
    children.clipboard = [journal = journal, end = ends.clipboard](auto, runtime::CancellationToken token,
                                                                   auto, auto, auto, auto,
                                                                   bool input_allowed) {
      // Noted when the factory is called, before the coroutine's body runs, so this entry always
      // precedes "started clipboard".
      journal->add(input_allowed ? "clipboard with input" : "clipboard without input");
      return stub_task("clipboard", journal, std::move(token), end, std::nullopt);
    };
    return children;
  }

  ConnectionTask spawn_stub(const char* name, StubEnd end) {
    std::optional<runtime::Receiver<ConnectionTaskResult>> told;
    // There is a single receiver, so at most one stub per rig can use this ending.
    if (end == StubEnd::kWhenTold) told.emplace(std::move(*told_rx_));
    return runtime::spawn(runtime_.executor(), stub_task(name, journal, cancel, end, std::move(told)));
  }

  ViewerConnection make_connection(const StubEnds& ends, bool clipboard_allowed) {
    // The order matters: teardown joins the readers as listed, video before audio.
    std::vector<ConnectionTask> rtcp;
    rtcp.push_back(spawn_stub("rtcp-video", ends.rtcp_video));
    rtcp.push_back(spawn_stub("rtcp-audio", ends.rtcp_audio));
    return ViewerConnection{
        .session_id = "s1",
        .rtcp_tasks = std::move(rtcp),
        .client_signal_tx = runtime::make_channel<ClientSignal>(kClientSignalCapacity).first,
        .session_commands = std::move(*commands_tx_),
        .peer_connection = peer,
        .cancel = cancel,
        .video_frames = video_frames,
        .viewer_count = viewer_count,
        .audio_frames = runtime::make_broadcast<AudioFrame>(8).first,
        .cursor_updates = runtime::make_broadcast<CursorData>(8).first,
        .cursor_requests = runtime::make_channel<CursorRequest>(1).first,
        .clipboard_updates = runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first,
        .clipboard_commands = runtime::make_channel<ClipboardCommand>(4).first,
        .display_state = runtime::make_watch(std::optional<DisplayState>()).second,
        .video_track = video_track,
        .video_sender = FakeRtpSender::negotiated(102),
        .video_ssrc = 1,
        .audio_track = std::make_shared<FakeLocalTrack>(),
        .audio_sender = FakeRtpSender::negotiated(111),
        .audio_ssrc = 2,
        .peer_state = peer_state.rx,
        .connected = connected.rx,
        .signaling_task = spawn_stub("signaling", ends.signaling),
        .clipboard_allowed = clipboard_allowed,
        .input_allowed = true,
        .children = stub_children(ends),
        .clock = clock,
    };
  }

  std::optional<runtime::Sender<SessionCommand>> commands_tx_;
  std::optional<runtime::Receiver<ConnectionTaskResult>> told_rx_;
};

bool closed_for_s1(const std::vector<SessionCommand>& commands) {
  // The size test guards the index and the type test guards `std::get`, so an empty or different
  // list gives false instead of throwing.
  return commands.size() == 1 && std::holds_alternative<session_command::ConnectionClosed>(commands[0]) &&
         std::get<session_command::ConnectionClosed>(commands[0]).session_id == "s1";
}

void finish_connection(std::future<void>& task) {
  // A limit in real time, so that a teardown that hangs fails the test instead of blocking it.
  ASSERT_EQ(task.wait_for(connection_test::kTaskLimit), std::future_status::ready);
  task.get();
}

TEST(ConnectionTask, CancellingTearsEverythingDownAndAnnouncesTheClose) {
  common::LogCapture capture;
  ConnectionRig rig;
  auto task = rig.start();
  ASSERT_TRUE(
      testing::eventually([&] { return rig.viewer_count->borrow() == 1; }));  // the video writer streams
  // Waiting for all three starts before cancelling makes sure the journal check below sees
  // children that were really running.
  for (const char* child : {"cursor", "display", "clipboard"}) {
    ASSERT_TRUE(testing::eventually([&] { return rig.journal->has(std::string("started ") + child); }));
  }
  EXPECT_TRUE(rig.journal->has("clipboard with input"));
  rig.cancel.cancel();
  finish_connection(task);
  // Two readers plus signaling plus three channel children make 6, so none was skipped or aborted.
  EXPECT_EQ(rig.journal->starting_with("ended").size(), 6u);  // two readers, signaling, three channels
  EXPECT_EQ(rig.peer->journal(), std::vector<std::string>{"close"});
  EXPECT_EQ(rig.viewer_count->borrow(), 0u);
  EXPECT_TRUE(closed_for_s1(rig.commands_now()));
  EXPECT_EQ(connection_lines(capture, "connection"), std::vector<std::string>{});
  EXPECT_TRUE(connection_lines(capture, "clipboard").empty());
}

TEST(ConnectionTask, AConnectionCancelledBeforeItRunsStillStartsAndEndsItsChildren) {
  ConnectionRig rig;
  // The token has fired before the connection exists, yet each child must still be started and
  // joined.
  rig.cancel.cancel();
  auto task = rig.start();
  finish_connection(task);
  for (const char* child : {"cursor", "display", "clipboard"}) {
    EXPECT_TRUE(rig.journal->has(std::string("ended ") + child)) << child;
  }
  EXPECT_TRUE(closed_for_s1(rig.commands_now()));
}

TEST(ConnectionTask, TheSignalingTasksEndEndsTheConnectionWhateverItsOutcome) {
  struct Case {
    const char* name;
    StubEnd end;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"success", StubEnd::kWhenTold, std::nullopt, {}},
      {"error",
       StubEnd::kWhenTold,
       "offer broken",
       {"connection receiver task exited with error: offer broken"}},
      {"crash",
       StubEnd::kPanicsAtOnce,
       std::nullopt,
       {"connection receiver task join failed: task panicked: signaling blew up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture capture;
    ConnectionRig rig;
    StubEnds ends;
    ends.signaling = c.end;
    auto task = rig.start(ends);
    if (c.end == StubEnd::kWhenTold) {
      // Lets the children start first, so the result arrives while the connection is running.
      ASSERT_TRUE(testing::eventually([&] { return rig.journal->has("started clipboard"); }));
      ConnectionTaskResult result;
      // Without an error the default result stands, which is the success case.
      if (c.error) result = connection_failure(*c.error);
      ASSERT_TRUE(rig.tell_signaling->try_send(std::move(result)));
    }
    finish_connection(task);
    // The test never cancels, so the connection itself must have fired the token when signaling
    // ended.
    EXPECT_TRUE(rig.cancel.is_cancelled());
    EXPECT_EQ(connection_lines(capture, "connection"), c.lines);
    EXPECT_EQ(rig.peer->journal(), std::vector<std::string>{"close"});
    EXPECT_TRUE(closed_for_s1(rig.commands_now()));
  }
}

TEST(ConnectionTask, ChildrenAreJoinedInOrderEachAbortedAfterItsOwnBound) {
  common::LogCapture capture;
  ConnectionRig rig;
  rig.peer->hang_close();  // the close is then the first bounded wait, for certain
  StubEnds ends;
  ends.rtcp_video = StubEnd::kIgnoresCancel;
  ends.signaling = StubEnd::kIgnoresCancel;
  ends.cursor = StubEnd::kIgnoresCancel;
  auto task = rig.start(ends);
  // A child cancelled before it started waiting might leave no abort entry, so the cursor must be
  // running first.
  ASSERT_TRUE(testing::eventually([&] { return rig.journal->has("started cursor"); }));
  rig.cancel.cancel();
  rig.advance_when_waiting(kPeerCloseBound);
  // The first join waits its full bound, counted from its own start.
  rig.advance_when_waiting(kChildJoinBound - std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.journal->has("aborted rtcp-video"));
  // The same wait is still pending: the bound less 1 ms, plus this 1 ms, reaches exactly the
  // bound.
  rig.advance_when_waiting(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::eventually([&] { return rig.journal->has("aborted rtcp-video"); }));
  rig.finish_advancing(task, kChildJoinBound);
  // Only the three stubs that ignore cancellation appear, in join order: readers, then signaling,
  // then channels.
  EXPECT_EQ(rig.journal->starting_with("aborted"),
            (std::vector<std::string>{"aborted rtcp-video", "aborted signaling", "aborted cursor"}));
  EXPECT_TRUE(connection_lines(capture, "connection").empty());  // aborts are not reported
  EXPECT_TRUE(closed_for_s1(rig.commands_now()));
}

TEST(ConnectionTask, ChildFailuresAreReportedOnlyWhenJoined) {
  common::LogCapture capture;
  ConnectionRig rig;
  StubEnds ends;
  ends.rtcp_audio = StubEnd::kFailsAtOnce;
  ends.cursor = StubEnd::kPanicsAtOnce;
  ends.clipboard = StubEnd::kErrorOnCancel;
  auto task = rig.start(ends);
  ASSERT_TRUE(testing::eventually([&] { return rig.journal->has("started clipboard"); }));
  EXPECT_TRUE(connection_lines(capture, "connection").empty());
  EXPECT_FALSE(rig.cancel.is_cancelled());  // a failed child does not end the connection
  rig.cancel.cancel();
  finish_connection(task);
  // The lines follow the join order, not the order of failure: the reader, then the cursor, then
  // the clipboard.
  EXPECT_EQ(
      connection_lines(capture, "connection"),
      (std::vector<std::string>{"connection child task exited with error: rtcp-audio failed early",
                                "connection child task join failed: task panicked: cursor blew up",
                                "connection child task exited with error: clipboard failed at the end"}));
}

TEST(ConnectionTask, WithoutTheClipboardGrantThereIsNoClipboardChannel) {
  common::LogCapture capture;
  ConnectionRig rig;
  auto task = rig.start({}, false);
  // Display serves as the sign that the children are up, since the clipboard will never start
  // here.
  ASSERT_TRUE(testing::eventually([&] { return rig.journal->has("started display"); }));
  rig.cancel.cancel();
  finish_connection(task);
  EXPECT_TRUE(rig.journal->starting_with("started clipboard").empty());
  // The factory writes an entry beginning with "clipboard" when called, so an empty list shows it
  // was not called at all.
  EXPECT_TRUE(rig.journal->starting_with("clipboard").empty());
  EXPECT_EQ(connection_lines(capture, "clipboard"),
            std::vector<std::string>{
                "clipboard channel not created: session capability grant does not include clipboard"});
}

TEST(ConnectionTask, APeerThatNeverClosesHoldsTheTeardownForItsBoundOnly) {
  ConnectionRig rig;
  rig.peer->hang_close();
  auto task = rig.start();
  rig.cancel.cancel();
  // One advance is enough: the other children end on cancellation, so no later wait runs to its
  // bound.
  rig.advance_when_waiting(kPeerCloseBound);
  finish_connection(task);
  EXPECT_TRUE(closed_for_s1(rig.commands_now()));
}

TEST(ConnectionTask, TheCloseNoticeIsDroppedWhenTheControllerCannotTakeIt) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "channel full" : "channel closed");
    // Room for one command, so a single earlier notice fills the channel.
    ConnectionRig rig(1);
    if (full) {
      rig.fill_commands("earlier");
    } else {
      // Dropping the receiver closes the channel, so the send can't succeed however long it waits.
      rig.commands.reset();
    }
    auto task = rig.start();
    rig.cancel.cancel();
    // Works for both cases: the full channel needs the clock to pass the send bound, while a
    // closed one may finish without it.
    rig.finish_advancing(task, kConnectionClosedSendBound);
    if (full) {
      const auto left = rig.commands_now();
      // Only the earlier notice is left, so the one for this connection was given up and did not
      // displace it.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(std::get<session_command::ConnectionClosed>(left[0]).session_id, "earlier");
    }
  }
}

}  // namespace
}  // namespace velkor::server
