// The input thread on recording injectors: viewer bookkeeping, release of held input, injector
// availability, pointer queries and action batches with their stops.

#include "fake_input_injector.h"

#include "common/log.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

using input_testing::FakeInputThread;
using input_testing::key_event;
using input_testing::viewer;
using Ops = std::vector<std::string>;
using platform::NamedKey;

// Searches under the input capture log target, so that the same words logged under another one do
// not satisfy a test.
bool thread_logged(const common::LogCapture& logs, std::string_view text) {
  return logs.contains(text, kInputCaptureLogTarget);
}

// Everything the thread did once the commands sent so far have run and it has stopped.
std::vector<std::string> ops_after_stop(FakeInputThread& thread) {
  // Has to come before stop(): once the token is cancelled, commands still in the queue are
  // dropped instead of run.
  thread.drain();
  thread.stop();
  // The thread has been joined, so the list is final and includes the releases made while
  // stopping.
  return thread.journal->snapshot();
}

TEST(InputThread, ViewerKeysReleaseWhatTheirPressPressedAndRepeatsInjectNothingForOrdinaryKeys) {
  FakeInputThread thread;
  // Shift goes down over "KeyA"; the key's text changes with Shift, its release still matches its press.
  thread.send(viewer(key_event("keydown", "ShiftLeft", "Shift")));
  thread.send(viewer(key_event("keydown", "KeyA", "A")));
  thread.send(viewer(key_event("keyup", "ShiftLeft", "Shift")));
  thread.send(viewer(key_event("keyup", "KeyA", "a")));
  // Auto-repeat: one press and one release of 'x', but every Shift keydown presses Shift.
  thread.send(viewer(key_event("keydown", "KeyX", "x")));
  thread.send(viewer(key_event("keydown", "KeyX", "x", true)));
  thread.send(viewer(key_event("keydown", "KeyX", "x", true)));
  thread.send(viewer(key_event("keyup", "KeyX", "x")));
  thread.send(viewer(key_event("keydown", "ShiftRight", "Shift")));
  thread.send(viewer(key_event("keydown", "ShiftRight", "Shift", true)));
  thread.send(viewer(key_event("keydown", "ShiftRight", "Shift", true)));
  thread.send(viewer(key_event("keyup", "ShiftRight", "Shift")));
  // A keyup never seen going down still releases its key; other event types do nothing.
  thread.send(viewer(key_event("keyup", "Digit1", "!")));
  thread.send(viewer(key_event("keypress", "KeyB", "b")));
  // Keys are expected by their unshifted character, with Shift as a key of its own: "A" on KeyA is
  // 'a' and "!" on Digit1 is '1'. The keyup of Digit1 gives a release with no press before it, and
  // the "keypress" leaves no trace.
  EXPECT_EQ(ops_after_stop(thread),
            (Ops{"press LShift", "press Unicode('a')", "release LShift", "release Unicode('a')",
                 "press Unicode('x')", "release Unicode('x')", "press RShift", "press RShift", "press RShift",
                 "release RShift", "release Unicode('1')"}));
}

TEST(InputThread, PointerEventsUseTheCurrentGeometryAndButtonsKeepTheirRecord) {
  common::LogCapture logs;
  desktop::CaptureGeometry geometry;
  geometry.scale = 1.5;
  geometry.monitor_left = 1920;
  FakeInputThread thread(geometry);
  // 3 * 1.5 + 1920 = 1924.5 is expected as 1924, and -3 * 1.5 = -4.5 as -4.
  thread.send(viewer(input_testing::move_event(3, -3)));
  // The new geometry does not travel through the command queue, so the first move must have run
  // before it is set.
  thread.drain();
  geometry.scale = 1.0;
  geometry.monitor_left = 0;
  geometry.monitor_top = 100;
  thread.set_geometry(geometry);
  thread.send(viewer(input_testing::move_event(3, 3)));
  thread.send(viewer(input_testing::button_event(7, 1)));  // unknown: Left, and held
  thread.send(viewer(input_testing::button_event(2, 0)));  // no direction: nothing
  thread.send(viewer(input_testing::scroll_event(2, -3)));
  thread.send(viewer(input_testing::scroll_event(0, 0)));
  // Releases the button while the thread is still running, so the stop afterwards finds nothing to
  // release and a single release is expected.
  thread.send(viewer(input_testing::release_all_event()));
  // The second move uses the new geometry: 3 * 1.0 + 100 = 103. A scroll event gives its vertical
  // steps before its horizontal ones, and the scroll of (0, 0) adds no operation.
  EXPECT_EQ(ops_after_stop(thread),
            (Ops{"move 1924 -4", "move 3 103", "press button Left", "scroll vertical -3",
                 "scroll horizontal 2", "release button Left"}));
  EXPECT_TRUE(thread_logged(logs, "unknown mouse button 7, defaulting to Left"));
  EXPECT_TRUE(thread_logged(logs, "dropping mouse button event with no direction: key=2"));
  EXPECT_TRUE(thread_logged(logs, "releasing all held input (0 keys, 1 buttons)"));
}

TEST(InputThread, StoppingReleasesButtonsBeforeKeysLogsItAndClosesTheQueue) {
  common::LogCapture logs;
  FakeInputThread thread;
  thread.send(viewer(key_event("keydown", "ControlLeft", "Control")));
  thread.send(viewer(key_event("keydown", "KeyC", "c")));
  thread.send(viewer(input_testing::button_event(0, 1)));
  const auto ops = ops_after_stop(thread);
  // Three presses and three releases. The button's release has a fixed place, straight after the
  // presses, but the order of the two keys is left open, so they are looked up by name below.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[3], "release button Left");
  EXPECT_EQ(Ops(ops.begin() + 4, ops.end()).size(), 2u);
  EXPECT_TRUE(std::ranges::find(ops, "release LControl") != ops.end());
  EXPECT_TRUE(std::ranges::find(ops, "release Unicode('c')") != ops.end());
  EXPECT_TRUE(thread_logged(logs, "releasing all held input (2 keys, 1 buttons)"));
  EXPECT_TRUE(thread_logged(logs, "input injection stopped"));
  // Closed from the receiving side, which is how a sender can tell that the thread has ended.
  EXPECT_TRUE(thread.sender->is_closed());

  // Nothing held: only the stop line.
  common::LogCapture quiet;
  // Has a log capture of its own, because the first thread did log a release and that line would
  // spoil the check below.
  FakeInputThread idle;
  idle.stop();
  EXPECT_TRUE(thread_logged(quiet, "input injection stopped"));
  EXPECT_FALSE(
      std::ranges::any_of(quiet.lines(), [](const auto& l) { return l.text.starts_with("releasing"); }));
}

TEST(InputThread, AnInjectorOutageIsLoggedOnceAndRetriedAfterAPause) {
  common::LogCapture logs;
  FakeInputThread thread;
  {
    // The thread is already running, so the flag is set under the lock. The test counts on the
    // injector being made when first needed, which leaves time to set the flag before the first
    // attempt.
    std::lock_guard lock(thread.journal->mu);
    thread.journal->creation_fails = true;
  }
  EXPECT_EQ(thread.query_pointer().error().text(), "the input back end is unavailable on this display");
  thread.send(viewer(input_testing::move_event(1, 1)));
  EXPECT_EQ(thread.query_pointer().error().text(), "the input back end is unavailable on this display");
  // The manual clock has not moved since the first query, so the move and the second query fall
  // into the same pause and cause no new attempt.
  EXPECT_EQ(thread.journal->creations, 1);  // within the pause: not tried again
  // 250 ms is enough to end the pause. The injector is still refused, so this is a second failure
  // within one outage.
  thread.clock->advance(std::chrono::milliseconds(250));
  EXPECT_EQ(thread.query_pointer().error().text(), "the input back end is unavailable on this display");
  EXPECT_EQ(thread.journal->creations, 2);
  {
    std::lock_guard lock(thread.journal->mu);
    thread.journal->creation_fails = false;
    // Differs from the default position, so the answer below must have come from the injector.
    thread.journal->pointer = {40, -2};
  }
  thread.clock->advance(std::chrono::milliseconds(250));
  EXPECT_EQ(thread.query_pointer(), (PointerAnswer{platform::PointerPosition{40, -2}}));
  thread.journal->fail("pointer", "the pointer is on another screen");
  // The injector exists this time and fails at the reading itself, which has its own error kind
  // and carries the injector's text.
  const auto unreadable = thread.query_pointer();
  EXPECT_EQ(unreadable.error().kind, InputErrorKind::kPointerUnreadable);
  EXPECT_EQ(unreadable.error().text(),
            "could not read the pointer position: the pointer is on another screen");
  thread.stop();
  const auto lines = logs.lines();
  // Creation failed twice, but the message belongs to the outage and not to the attempt, so it is
  // expected once.
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const auto& l) { return l.text == "input injection is unavailable: no display here"; }),
      1);
  EXPECT_TRUE(thread_logged(logs, "input injection is available again"));
}

// A clipboard queue whose task is gone.
runtime::Sender<ClipboardCommand> unused_clipboard() {
  // The receiving end dies with the temporary pair, so a write to this queue finds nobody there.
  // Batches without a SetClipboard action do not notice.
  return runtime::make_channel<ClipboardCommand>(8).first;
}

InjectionAction chord(std::vector<InjectionKey> modifiers, char32_t key, std::uint32_t repeat) {
  return InjectionAction{
      InjectionAction::KeyChord{InjectionKey::character(key), std::move(modifiers), repeat}};
}

TEST(InjectionBatch, TheFirstFailureEndsTheBatchAndEveryActionLeavesNothingHeld) {
  const auto lshift = InjectionKey::named(NamedKey::kLShift);
  const auto lctrl = InjectionKey::named(NamedKey::kLControl);
  FakeInputThread thread;
  // The click below has a count of 2; its first stroke fails and the second is not tried.
  thread.journal->fail("click button Left", "boom");
  auto outcomes = thread.run_batch(
      {InjectionAction{InjectionAction::MouseMove{{5, 6}}},
       InjectionAction{InjectionAction::Click{MouseButton::kLeft, 2, std::nullopt, {lshift}}},
       InjectionAction{InjectionAction::TypeText{"never"}}},
      unused_clipboard());
  // One outcome for each action, in order: done before the failure, failed with its reason, and
  // skipped after it.
  EXPECT_EQ(outcomes, (std::vector{ActionOutcome::done(), ActionOutcome::failed("Left click failed: boom"),
                                   ActionOutcome::skipped()}));

  thread.journal->fail("press LShift", "no shift");
  outcomes = thread.run_batch({chord({lctrl, lshift}, 'a', 1)}, unused_clipboard());
  EXPECT_EQ(outcomes, (std::vector{ActionOutcome::failed("modifier LShift failed: no shift")}));
  {
    // Drops both scripted failures, as the press of LShift would otherwise fail in the last batch
    // too.
    std::lock_guard lock(thread.journal->mu);
    thread.journal->failures.clear();
  }

  outcomes = thread.run_batch({chord({lshift}, 'a', 3)}, unused_clipboard());
  EXPECT_EQ(outcomes, (std::vector{ActionOutcome::done()}));
  // What went down comes up again, but a press that failed is not released: after LShift fails,
  // LControl alone goes up. In the last batch Shift is pressed once and held across all three
  // clicks.
  EXPECT_EQ(ops_after_stop(thread),
            (Ops{"move 5 6", "press LShift", "click button Left", "release LShift",  // the failed click
                 "press LControl", "press LShift", "release LControl",               // the failed modifier
                 "press LShift", "click Unicode('a')", "click Unicode('a')", "click Unicode('a')",
                 "release LShift"}));
}

TEST(InjectionBatch, ADragMovesHoldingTheLeftButtonAndReleasesItWhenAMoveFails) {
  FakeInputThread thread;
  thread.journal->fail("move 2 2", "off");
  const auto outcomes =
      thread.run_batch({InjectionAction{InjectionAction::Drag{{{1, 1}, {2, 2}, {3, 3}},
                                                              {InjectionKey::named(NamedKey::kAlt)}}}},
                       unused_clipboard());
  EXPECT_EQ(outcomes, (std::vector{ActionOutcome::failed("pointer move to (2, 2) failed: off")}));
  // The button goes down after the move to the first point, so the drag begins there. When the
  // second move fails, the button is released before the modifier and (3, 3) is not visited.
  EXPECT_EQ(ops_after_stop(thread), (Ops{"press Alt", "move 1 1", "press button Left", "move 2 2",
                                         "release button Left", "release Alt"}));
}

// The serving period ends while a batch runs: the step under way releases what it holds, the rest
// of the batch is not run.
TEST(InjectionBatch, ACancelledTokenStopsTheBatchBetweenStepsWithNothingHeld) {
  FakeInputThread thread;
  // Runs on the input thread inside the second move, so the cancellation falls at a known step and
  // does not depend on timing. The move itself succeeds.
  thread.journal->on_op = [token = thread.token](const std::string& op) {
    if (op == "move 2 2") token.cancel();
  };
  const auto outcomes =
      thread.run_batch({InjectionAction{InjectionAction::TypeText{"a"}},
                        InjectionAction{InjectionAction::Drag{{{1, 1}, {2, 2}, {3, 3}},
                                                              {InjectionKey::named(NamedKey::kLControl)}}},
                        InjectionAction{InjectionAction::TypeText{"b"}}},
                       unused_clipboard());
  // The drag had begun and so counts as failed, although no operation went wrong; the text after
  // it was not started and is skipped.
  EXPECT_EQ(outcomes,
            (std::vector{ActionOutcome::done(), ActionOutcome::failed("input injection is stopping"),
                         ActionOutcome::skipped()}));
  EXPECT_EQ(ops_after_stop(thread), (Ops{"type a", "press LControl", "move 1 1", "press button Left",
                                         "move 2 2", "release button Left", "release LControl"}));
}

TEST(InjectionBatch, ABatchPastItsTimeLimitAnswersTheRestSkipped) {
  common::LogCapture logs;
  FakeInputThread thread;
  // Moves the manual clock 31 seconds within the first action, one past the 30 second limit, so
  // the test does not wait in real time.
  thread.journal->on_op = [clock = thread.clock](const std::string& op) {
    if (op == "type slow") clock->advance(std::chrono::seconds(31));
  };
  const auto outcomes = thread.run_batch(
      {InjectionAction{InjectionAction::TypeText{"slow"}}, InjectionAction{InjectionAction::TypeText{"late"}},
       InjectionAction{InjectionAction::MouseMove{{0, 0}}}},
      unused_clipboard());
  // The slow action itself succeeded and stays done. The limit shows before the next action
  // starts, so the rest are skipped and not failed.
  EXPECT_EQ(outcomes,
            (std::vector{ActionOutcome::done(), ActionOutcome::skipped(), ActionOutcome::skipped()}));
  EXPECT_EQ(ops_after_stop(thread), (Ops{"type slow"}));
  EXPECT_TRUE(thread_logged(logs, "stopping an action batch: the batch ran past its 30 s limit"));
}

// Answers staged clipboard writes on a thread of its own, as the clipboard task would.
std::thread clipboard_answering(runtime::Receiver<ClipboardCommand> commands, StageTextAck answer) {
  // Runs until the queue is closed, since blocking_recv() gives nothing once the last sender is
  // gone. Join it after that point, or the join waits for ever.
  return std::thread([commands = std::move(commands), answer]() mutable {
    while (auto command = commands.blocking_recv()) {
      // Other clipboard commands are taken off the queue and left unanswered.
      if (auto* stage = std::get_if<ClipboardCommand::StageText>(&command->command)) {
        (void)stage->ack.try_send(answer);
      }
    }
  });
}

TEST(InjectionBatch, SetClipboardAnswersWithTheClipboardsAcknowledgementOrGivesUpInTime) {
  FakeInputThread thread;
  const auto set = [](std::string text) {
    return InjectionAction{InjectionAction::SetClipboard{std::move(text)}};
  };
  struct Row {
    StageTextAck ack;
    ActionOutcome outcome;
  };
  for (const auto& row :
       {Row{StageTextAck::kWritten, ActionOutcome::done()},
        Row{StageTextAck::kRefused, ActionOutcome::failed("the desktop refused the clipboard write")},
        Row{StageTextAck::kUnavailable, ActionOutcome::failed("this desktop has no usable clipboard")}}) {
    // Each row needs a new queue: the sender moves into the batch, and its end there is what lets
    // the answering thread finish.
    auto [tx, rx] = runtime::make_channel<ClipboardCommand>(8);
    auto answering = clipboard_answering(std::move(rx), row.ack);
    EXPECT_EQ(thread.run_batch({set("t")}, std::move(tx)), std::vector{row.outcome});
    answering.join();  // the batch's sender is gone with the batch
  }

  // The clipboard task is gone.
  EXPECT_EQ(thread.run_batch({set("t")}, unused_clipboard()),
            std::vector{ActionOutcome::failed("the clipboard service is not running")});

  // A full queue nobody drains (the clipboard task may be waiting on this very thread): the send
  // gives up, and so does a queue that takes the command and never answers.
  auto [full_tx, full_rx] = runtime::make_channel<ClipboardCommand>(1);
  // Keeping this receiver and full_rx alive leaves the queue open, so the send meets a full queue
  // and not a closed one. The command queued next takes up its single place.
  auto [keep_ack, kept] = make_stage_text_ack();
  ASSERT_TRUE(full_tx.try_send(ClipboardCommand{ClipboardCommand::StageText{"queued", std::move(keep_ack)}}));
  // The sender is copied into the batch, so it can be used again below. The second write is
  // skipped because the first one failed.
  EXPECT_EQ(thread.run_batch({set("t"), set("u")}, full_tx),
            (std::vector{ActionOutcome::failed("the clipboard did not acknowledge the write"),
                         ActionOutcome::skipped()}));
  // Frees the one place in the queue. The next write is accepted, and now it is the
  // acknowledgement that does not come; both cases give the same text.
  ASSERT_TRUE(full_rx.try_recv());
  EXPECT_EQ(thread.run_batch({set("t")}, full_tx),
            std::vector{ActionOutcome::failed("the clipboard did not acknowledge the write")});
}

TEST(InputThread, TheStartTaskStopsTheThreadWhenTheTokenIsCancelled) {
  common::LogCapture logs;
  auto [tx, rx] = runtime::make_channel<InputCommand>(kInputQueueCapacity);
  auto journal = std::make_shared<input_testing::InjectorJournal>();
  auto options = input_testing::fake_injection_options(journal, std::make_shared<runtime::ManualClock>());
  runtime::CancellationToken token;
  // A second sender for the test, as tx moves into the start task: it queues the first event and
  // later shows when the queue closes.
  auto probe = tx;
  auto geometry = runtime::make_watch(desktop::CaptureGeometry{});
  // Queued before a thread exists to read it; the channel keeps it until the start task has one
  // running.
  ASSERT_TRUE(probe.try_send(viewer(input_testing::button_event(0, 1))));
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        start_input_injection(std::move(rx), std::move(tx), geometry.second, token, options),
                        boost::asio::detached);
  // Runs the start task as far as it gets without waiting. run() would block here, since the task
  // lasts until the token is cancelled.
  io.poll();
  // The button must be down before the cancellation, or there would be nothing to release.
  ASSERT_TRUE(velkor::testing::eventually([&] { return journal->snapshot().size() == 1; }));
  token.cancel();
  io.run();  // the start task offers the release-all event and ends
  // The thread wakes, drops the offer unexecuted, releases the held button and closes the queue.
  ASSERT_TRUE(velkor::testing::eventually([&] { return probe.is_closed(); }));
  // Read after the queue has closed, by which time the release is already recorded.
  EXPECT_EQ(journal->snapshot(), (Ops{"press button Left", "release button Left"}));
  EXPECT_TRUE(thread_logged(logs, "input injection stopped"));
}

}  // namespace
}  // namespace velkor::server
