/*
 * Checks the two watchers that turn a data channel's events into something the host can use: one
 * logs open and close and passes other events to a handler, the other only signals the open. Both
 * run on the rig's executor while the test thread pushes events, so results cross threads through
 * a mutex, promises and a channel. The end of the event task is seen indirectly, when the handler
 * it owns is destroyed.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/channel_test_rig.h"

namespace velkor::server {
namespace {

using channel_test::ChannelRig;
using channel_test::FakeDataChannel;
using Kind = webrtc::DataChannelEvent::Kind;

// What a handler saw.
struct SeenEvents {
  // Returns a copy made under the lock, since the handler may be appending on the executor while
  // the test reads.
  std::vector<Kind> kinds() const {
    std::lock_guard lock(mu);
    return seen;
  }
  mutable std::mutex mu;
  std::vector<Kind> seen;
  // With a gate, the handler of the first message waits until the test lets it go.
  std::optional<runtime::Receiver<std::monostate>> gate;
  // Set just before the handler starts to wait. A promise can be fulfilled once, which holds
  // because only the very first event can take the gated path.
  std::promise<void> gate_reached;
};

// Fulfilled when the event task lets go of its handler, which it does when it ends.
struct HandlerReleased {
  ~HandlerReleased() { promise.set_value(); }
  std::promise<void> promise;
};

// The shared pointer is taken by value so that the coroutine frame keeps the record alive across
// its suspension.
boost::asio::awaitable<void> record_channel_event(std::shared_ptr<SeenEvents> seen,
                                                  webrtc::DataChannelEvent event) {
  bool wait = false;
  {
    // The lock is confined to this block and released before the co_await below; held across the
    // wait, it would block kinds() and might be unlocked on another thread.
    std::lock_guard lock(seen->mu);
    seen->seen.push_back(event.kind);
    wait = event.kind == Kind::Message && seen->gate && seen->seen.size() == 1;
  }
  if (!wait) co_return;
  seen->gate_reached.set_value();
  (void)co_await seen->gate->recv();
}

// Starts the event task with a recording handler; the future is ready once the task has ended.
std::future<void> watch_recording(ChannelRig& rig, std::shared_ptr<FakeDataChannel> channel,
                                  std::shared_ptr<SeenEvents> seen) {
  auto released = std::make_shared<HandlerReleased>();
  // Taken before the owner moves into the handler, after which it is out of reach here.
  auto ended = released->promise.get_future();
  // The lambda is not a coroutine itself: it hands its captures to one as arguments, so a running
  // handler does not refer back to the lambda. The release marker is shared because a promise
  // cannot be copied, and it fires when the last copy of the handler is gone.
  DataChannelHandler handler = [seen = std::move(seen),
                                released = std::move(released)](webrtc::DataChannelEvent event) {
    return record_channel_event(seen, std::move(event));
  };
  watch_data_channel_state(rig.rt.executor(), std::move(channel), rig.token, std::move(handler));
  return ended;
}

bool event_task_ended(std::future<void>& ended) {
  // The wait is bounded, so a task that does not end fails the test instead of hanging it.
  return ended.wait_for(channel_test::kFakeChannelDeadline) == std::future_status::ready;
}

TEST(DataChannelEventsTest, OpenAndCloseAreLoggedByIdentifierAndTheHandlerSeesWhatCameBetween) {
  common::LogCapture capture;
  ChannelRig rig;
  auto channel = std::make_shared<FakeDataChannel>("cursor_data", 7);
  auto seen = std::make_shared<SeenEvents>();
  // Pushed before anyone watches: the channel keeps events until they are read, so all five are in
  // line when the task starts.
  for (const auto kind : {Kind::Open, Kind::Message, Kind::Other, Kind::Close, Kind::Message})
    channel->push(kind);
  auto ended = watch_recording(rig, channel, seen);
  ASSERT_TRUE(event_task_ended(ended));
  // The close ends the task: neither it nor what follows reaches the handler.
  EXPECT_EQ(seen->kinds(), (std::vector<Kind>{Kind::Open, Kind::Message, Kind::Other}));
  EXPECT_EQ(channel_test::connection_lines(capture),
            (std::vector<std::string>{"data channel 7 is open", "data channel 7 is closed"}));
}

TEST(DataChannelEventsTest, CancellationOrTheEndOfTheEventsEndsTheTaskWithoutALogLine) {
  enum class Ending { kCancelled, kEventsEnded };
  for (const auto ending : {Ending::kCancelled, Ending::kEventsEnded}) {
    SCOPED_TRACE(static_cast<int>(ending));
    common::LogCapture capture;
    ChannelRig rig;
    auto channel = std::make_shared<FakeDataChannel>("display", 1);
    auto ended = watch_recording(rig, channel, std::make_shared<SeenEvents>());
    if (ending == Ending::kCancelled) {
      rig.token.cancel();
    } else {
      channel->end_events();
    }
    // An empty log means something only after the task has ended; checked earlier, it could pass
    // before the task had run.
    ASSERT_TRUE(event_task_ended(ended));
    EXPECT_TRUE(channel_test::connection_lines(capture).empty());
  }
}

TEST(DataChannelEventsTest, CancellationDuringAHandlerTakesEffectOnlyOnceTheHandlerIsDone) {
  ChannelRig rig;
  auto channel = std::make_shared<FakeDataChannel>("keyboard", 5);
  auto seen = std::make_shared<SeenEvents>();
  auto [gate_tx, gate_rx] = runtime::make_channel<std::monostate>(1);
  // The gate must be set before the task starts, as it is written here without the lock.
  seen->gate.emplace(std::move(gate_rx));
  auto reached = seen->gate_reached.get_future();
  auto ended = watch_recording(rig, channel, seen);
  channel->push(Kind::Message);
  // Cancelling before the handler is entered could end the task with no message seen, so the test
  // first waits until the handler is at the gate.
  ASSERT_EQ(reached.wait_for(channel_test::kFakeChannelDeadline), std::future_status::ready);
  rig.token.cancel();
  channel->push(Kind::Message);
  // Still held by the first message's handler.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (void)gate_tx.try_send(std::monostate{});
  ASSERT_TRUE(event_task_ended(ended));
  // The second message was already queued when the handler finished, yet the cancellation wins and
  // it is not delivered.
  EXPECT_EQ(seen->kinds(), std::vector<Kind>{Kind::Message});
}

TEST(DataChannelEventsTest, AnOpenSignalledBeforeAnyoneWaitsIsKeptAndAWatcherThatEndsWithoutOneSaysSo) {
  ChannelRig rig;
  auto opened_channel = std::make_shared<FakeDataChannel>("display", 1);
  opened_channel->push(Kind::Open);
  auto opened = watch_data_channel_open(rig.rt.executor(), opened_channel, rig.token);
  // Kept for the later wait.
  const auto deadline = std::chrono::steady_clock::now() + channel_test::kFakeChannelDeadline;
  EXPECT_TRUE(opened.recv_for(deadline).has_value());
  // The close ends the watcher and with it the sending side, so the next receive reports a closed
  // channel rather than running into the deadline.
  opened_channel->push(Kind::Close);
  const auto after_close = opened.recv_for(deadline);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), runtime::TryRecvError::kClosed);

  auto closed_channel = std::make_shared<FakeDataChannel>("display", 3);
  closed_channel->push(Kind::Close);
  auto never = watch_data_channel_open(rig.rt.executor(), closed_channel, rig.token);
  const auto nothing = never.recv_for(deadline);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), runtime::TryRecvError::kClosed);
}

}  // namespace
}  // namespace velkor::server
