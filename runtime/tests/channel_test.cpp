/*
 * Checks a bounded channel whose sending and receiving halves come as a pair from make_channel. In
 * most coroutine tests a detached coroutine starts a send or recv that has to wait, yield() gives
 * it a turn, and the test then reads what it recorded in locals captured by reference. The end of
 * the channel shows up as nullopt, as kClosed, or as a send error that carries the value back. The
 * last two tests add a plain thread and several strands, so results shared between coroutines
 * there sit behind a mutex or in atomics.
 */
#include "runtime/channel.h"

#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// The move-only item type rules out copies, so the refused 3 can come back only by being moved
// into the error.
TEST(Channel, DeliversInOrderAndTrySendHandsBackWhatDoesNotFit) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::unique_ptr<int>>::Kind::kFull);
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(**rx.try_recv(), 2);
  // The channel is empty but not closed, since tx is still in scope.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
}

TEST(Channel, SendWaitsForRoomUntilTheReceiverTakesAnItem) {
  auto [tx, rx] = make_channel<int>(1);
  std::vector<int> sent;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          // A number enters sent only after its send has completed, so the vector shows how far
          // the producer got. With one slot, 1 goes in at once and the send of 2 suspends.
          for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            sent.push_back(i);
          }
        },
        boost::asio::detached);
    co_await yield();
    EXPECT_EQ(sent, (std::vector<int>{1}));  // the second send waits for room
    EXPECT_EQ(co_await rx.recv(), 1);
    // Taking 1 freed the slot, but the producer needs a turn to resume and record 2.
    co_await yield();
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

// How the channel ends, seen from both sides.
enum class Ending { kSendersDropped, kReceiverDropped, kReceiverClosed };

class ChannelEnding : public ::testing::TestWithParam<Ending> {};

// All cases start alike: "a" and "b" fill the two slots and the send of "c" is waiting. The switch
// then ends the channel from one side.
TEST_P(ChannelEnding, EndsCleanlyForSendersAndReceivers) {
  auto [tx, rx] = make_channel<std::string>(2);
  // The optionals let a case destroy a handle at a chosen moment with reset().
  std::optional<Sender<std::string>> sender(std::move(tx));
  std::optional<Receiver<std::string>> receiver(std::move(rx));
  std::optional<Sender<std::string>> second_sender(*sender);
  // The outer optional tells whether the send has finished, the expected inside tells how.
  std::optional<std::expected<void, SendError<std::string>>> blocked_send;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(co_await sender->send("a"));
    EXPECT_TRUE(co_await second_sender->send("b"));
    // A third send waits for room; it must be released by the ending.
    boost::asio::co_spawn(
        executor, [&]() -> boost::asio::awaitable<void> { blocked_send = co_await sender->send("c"); },
        boost::asio::detached);
    co_await yield();
    EXPECT_FALSE(blocked_send);

    switch (GetParam()) {
      case Ending::kSendersDropped: {
        auto first = co_await receiver->recv();  // makes room: "c" goes in
        co_await yield();
        // GoogleTest's ASSERT_ macros expand to a plain return, which a coroutine may not contain,
        // hence CO_ASSERT. The check also comes before the resets because the spawned coroutine
        // sends through sender, which must exist until that send is done.
        CO_ASSERT(blocked_send && *blocked_send);
        sender.reset();
        second_sender.reset();
        // Buffered items drain first, then the end.
        EXPECT_EQ(first, "a");
        EXPECT_EQ(co_await receiver->recv(), "b");
        EXPECT_EQ(co_await receiver->recv(), "c");
        EXPECT_EQ(co_await receiver->recv(), std::nullopt);
        EXPECT_EQ(receiver->try_recv().error(), TryRecvError::kClosed);
        break;
      }
      case Ending::kReceiverDropped: {
        receiver.reset();
        co_await yield();
        CO_ASSERT(blocked_send);
        // Only the waiting value comes back. "a" and "b" were already reported as sent.
        EXPECT_EQ(blocked_send->error().value, "c");
        EXPECT_TRUE(sender->is_closed());
        auto r = co_await sender->send("d");
        EXPECT_EQ(r.error().value, "d");
        EXPECT_EQ(sender->try_send("e").error().kind, TrySendError<std::string>::Kind::kClosed);
        break;
      }
      case Ending::kReceiverClosed: {
        // Unlike a dropped receiver, a closed one can still be read. "c" never got a slot, so the
        // end follows "b" even though both senders still exist.
        receiver->close();
        co_await yield();
        CO_ASSERT(blocked_send);
        EXPECT_EQ(blocked_send->error().value, "c");
        EXPECT_EQ(sender->try_send("e").error().kind, TrySendError<std::string>::Kind::kClosed);
        // What was queued before the close is still delivered.
        EXPECT_EQ(co_await receiver->recv(), "a");
        EXPECT_EQ(co_await receiver->recv(), "b");
        EXPECT_EQ(co_await receiver->recv(), std::nullopt);
        break;
      }
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelEnding,
                         ::testing::Values(Ending::kSendersDropped, Ending::kReceiverDropped,
                                           Ending::kReceiverClosed));

TEST(Channel, ReceiverWaitingForAnItemIsReleasedWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  std::optional<Sender<int>> sender(std::move(tx));
  // Two levels are needed: an empty outer optional means recv is still waiting, an empty inner one
  // means the channel has ended.
  std::optional<std::optional<int>> got;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor, [&]() -> boost::asio::awaitable<void> { got = co_await rx.recv(); }, boost::asio::detached);
    co_await yield();
    EXPECT_FALSE(got);
    // The moved-from tx does not count as a sender, so this drops the last one.
    sender.reset();
    co_await yield();
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Channel, CancelledWaitsNeitherTakeNorEnqueue) {
  auto [tx, rx] = make_channel<int>(1);
  block_on([&]() -> boost::asio::awaitable<void> {
    // The || operator cancels the loser and returns a variant whose index names the winner, so 1
    // means yield() finished first.
    auto r = co_await (rx.recv() || yield());
    EXPECT_EQ(r.index(), 1u);
    // Fills the only slot, so the send of 2 below has to wait. Reading 1 back later also shows
    // that the cancelled recv did not swallow it.
    CO_ASSERT(tx.try_send(1));
    auto s = co_await (tx.send(2) || yield());
    EXPECT_EQ(s.index(), 1u);
    EXPECT_EQ(rx.try_recv(), 1);
    // Taking 1 made room, yet 2 does not appear: the cancelled send left nothing queued.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
  }());
}

// A sender on a thread outside the runtime wakes a receiver whose context ends as soon as the receiver
// has its item, possibly while the sender is still returning from try_send.
TEST(Channel, AForeignSenderMayOutliveTheContextOfTheReceiverItWoke) {
  // The overlap is a matter of timing, so it is tried 200 times with a new channel and thread each
  // round.
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = make_channel<int>(1);
    std::thread sender;
    block_on([&]() -> boost::asio::awaitable<void> {
      sender = std::thread([&tx, i] { EXPECT_TRUE(tx.try_send(i)); });
      EXPECT_EQ(co_await rx.recv(), i);
    }());
    // Joining outside the coroutine lets block_on return while try_send is still running. It must
    // still come before the end of the round, because the thread uses tx by reference.
    sender.join();
  }
}

TEST(Channel, ManyProducersAndConsumersOnManyThreadsLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kItems = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  std::mutex mu;
  std::map<int, std::vector<int>> per_consumer_order[kConsumers];
  std::atomic<int> received = 0;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::atomic<int> finished = 0;
        {
          // The block's own sender dies at its closing brace, leaving only the producers' copies.
          // If one stayed here, the channel would not end and the consumers would wait on.
          auto sender = std::move(tx);
          for (int p = 0; p < kProducers; ++p) {
            // co_spawn gets the lambda itself and keeps it alive until the coroutine ends, so the
            // captured p and s survive suspensions. A strand for each coroutine lets them run in
            // parallel with one another.
            boost::asio::co_spawn(
                boost::asio::make_strand(executor),
                [&, p, s = sender]() mutable -> boost::asio::awaitable<void> {
                  for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await s.send({p, i}));
                },
                boost::asio::detached);
          }
        }
        for (int c = 0; c < kConsumers; ++c) {
          boost::asio::co_spawn(
              boost::asio::make_strand(executor),
              [&, c, r = rx]() mutable -> boost::asio::awaitable<void> {
                while (auto item = co_await r.recv()) {
                  {
                    // The inner block frees the mutex before the next recv can suspend, since the
                    // coroutine may resume on another thread and a std::mutex must be unlocked by
                    // its owner.
                    std::lock_guard lock(mu);
                    per_consumer_order[c][item->first].push_back(item->second);
                  }
                  ++received;
                }
                ++finished;
              },
              boost::asio::detached);
        }
        // Bounded, so a consumer that misses the end of the channel fails the check below instead
        // of looping here for ever.
        for (int i = 0; i < 10000 && finished.load() < kConsumers; ++i) co_await sleep_real(1ms);
        EXPECT_EQ(finished.load(), kConsumers);
      }(),
      4);
  EXPECT_EQ(received.load(), kProducers * kItems);
  std::map<int, std::vector<int>> all;
  for (auto& consumer : per_consumer_order) {
    for (auto& [producer, items] : consumer) {
      // Each consumer sees a producer's items in the order they were sent.
      EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
      all[producer].insert(all[producer].end(), items.begin(), items.end());
    }
  }
  // Size and position together rule out loss and duplication: losing 7 and getting 8 twice keeps
  // 500 items but puts 8 at index 7. A producer with no items would be absent from the map, which
  // the total of 4 * 500 = 2000 above catches.
  for (auto& [producer, items] : all) {
    std::sort(items.begin(), items.end());
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(items[i], i);
  }
}

}  // namespace
}  // namespace velkor::runtime
