/*
 * Checks how a bounded broadcast channel delivers each item to its current receivers, what a slow
 * receiver is told about items it lost, and when the channel closes. Most single-threaded cases
 * send first and then compare the compact text that drain() makes of the results; the coroutine
 * cases cover waiting, cancelled and concurrent receivers. Closing depends on the last sender
 * being destroyed, so tests move senders into a short scope, an optional or a thread to choose
 * that moment.
 */
#include "runtime/broadcast.h"

#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// What a receiver's recv() calls yield, written compactly: an item, "L<n>" for Lagged, "C" for Closed.
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> out;
  // The bound keeps a receiver that never runs dry from hanging the test; the sequences drained
  // here are far shorter than 100 results.
  for (int i = 0; i < 100; ++i) {
    auto r = rx.try_recv();
    if (r) {
      out.push_back(std::to_string(*r));
    } else if (auto* lag = std::get_if<Lagged>(&r.error())) {
      out.push_back("L" + std::to_string(lag->count));
    } else {
      // An open channel with nothing queued ends the loop without a mark, so a missing "C" in an
      // expected list also asserts that the channel is still open.
      if (std::holds_alternative<Closed>(r.error())) out.push_back("C");
      break;
    }
  }
  return out;
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrderAndNewOnesStartAtTheNext) {
  auto [tx, first] = make_broadcast<int>(8);
  auto second = tx.subscribe();
  // A successful send reports how many receivers there are at that moment: 2 here, and 3 once the
  // late one has subscribed.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 3u);
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(drain(first), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(second), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
}

// One lag scenario: the items 1 to sent go into a channel of the given capacity before the
// receiver takes anything, and received is what drain() must then return.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::vector<std::string> received;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ASlowReceiverLosesTheOldestItemsAndIsToldOnce) {
  const auto& c = GetParam();
  auto [tx, rx] = make_broadcast<int>(c.capacity);
  for (int i = 1; i <= c.sent; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  // With capacity 2 and 5 items sent, the receiver is 5 - 2 = 3 items short: one "L3", then 4 and
  // 5, then the end.
  EXPECT_EQ(drain(rx), c.received);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, BroadcastLag,
                         ::testing::Values(LagCase{2, 2, {"1", "2", "C"}},        // exactly full: no loss
                                           LagCase{2, 5, {"L3", "4", "5", "C"}},  // oldest three lost
                                           LagCase{1, 3, {"L2", "3", "C"}},       //
                                           LagCase{4, 9, {"L5", "6", "7", "8", "9", "C"}}));

TEST(Broadcast, LagIsCountedFromWhereTheReceiverWas) {
  auto [tx, rx] = make_broadcast<int>(2);
  tx.send(1);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1"}));
  // The receiver already has item 1, so its position is item 2. Of the five new items only 5 and 6
  // fit, which loses 2, 3 and 4: the count is 3, not the 4 that would include the item already
  // taken.
  for (int i = 2; i <= 6; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"L3", "5", "6"}));
}

TEST(Broadcast, QueuedCountsWhatTheReceiverHasNotTakenIncludingWhatItLost) {
  auto [tx, rx] = make_broadcast<int>(2);
  EXPECT_EQ(rx.queued(), 0u);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.queued(), 2u);
  tx.send(3);
  EXPECT_EQ(rx.queued(), 3u);  // one of them is already lost
  // Three untaken items against a capacity of 2 give one lost item. Reporting the lag also moves
  // the receiver past it, so queued() is back at 0 afterwards.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"L1", "2", "3"}));
  EXPECT_EQ(rx.queued(), 0u);
}

TEST(Broadcast, SendingWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = make_broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto r = tx.send(42);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 42);
  // A subscriber after that does not see it.
  auto rx2 = tx.subscribe();
  EXPECT_TRUE(drain(rx2).empty());
}

TEST(Broadcast, ClosesOnlyWhenTheLastSenderGoes) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::optional<BroadcastSender<int>> a(std::move(tx));
  std::optional<BroadcastSender<int>> b(*a);
  a->send(1);
  a.reset();
  // No "C" yet, because the copy in b still counts as a sender.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1"}));
  b->send(2);
  b.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"2", "C"}));
}

TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverHasThemOrHasLeft) {
  auto [tx, a] = make_broadcast<std::shared_ptr<int>>(8);
  std::optional<BroadcastReceiver<std::shared_ptr<int>>> b(tx.subscribe());
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  // Moving the pointer in leaves no strong reference in the test, so the weak pointer shows
  // exactly when the channel lets the item go.
  tx.send(std::move(item));
  EXPECT_TRUE(a.try_recv());
  EXPECT_FALSE(watch.expired());  // b has not taken it yet
  b.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, WaitingReceiversWakeForItemsAndForTheEnd) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::optional<BroadcastSender<int>> sender(std::move(tx));
  std::vector<std::string> got;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
              got.push_back(std::holds_alternative<Closed>(r.error()) ? "C" : "L");
              co_return;
            }
            got.push_back(std::to_string(*r));
          }
        },
        boost::asio::detached);
    // Lets the spawned task run until it is suspended in recv(), so that the send below has to
    // wake it.
    co_await yield();
    EXPECT_TRUE(got.empty());
    sender->send(1);
    co_await yield();
    EXPECT_EQ(got, (std::vector<std::string>{"1"}));
    sender.reset();
    co_await yield();
    EXPECT_EQ(got, (std::vector<std::string>{"1", "C"}));
  }());
}

TEST(Broadcast, ACancelledRecvTakesNothing) {
  auto [tx, rx] = make_broadcast<int>(4);
  block_on([&]() -> boost::asio::awaitable<void> {
    auto r = co_await (rx.recv() || yield());
    EXPECT_EQ(r.index(), 1u);
    tx.send(9);
    // ready() waits for something to take but does not take it; the item is still there for the
    // recv() that follows.
    co_await rx.ready();
    EXPECT_EQ(co_await rx.recv(), 9);
  }());
}

TEST(Broadcast, ConcurrentReceiversSeeOrderedItemsAndAccountForEveryLoss) {
  constexpr int kItems = 20000;
  constexpr int kReceivers = 3;
  auto [tx, first] = make_broadcast<int>(16);
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 1; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    bool ordered = true;
    bool closed = false;
  };
  // Sized before the tasks start, so each one writes only to its own element and needs no lock.
  std::vector<Tally> tallies(kReceivers);
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::atomic<int> finished = 0;
        for (int i = 0; i < kReceivers; ++i) {
          boost::asio::co_spawn(
              boost::asio::make_strand(executor),
              [&, i]() -> boost::asio::awaitable<void> {
                auto& t = tallies[i];
                int last = 0;
                for (;;) {
                  auto r = co_await receivers[i].recv();
                  if (r) {
                    // The item after a lag must still come later than everything before it.
                    t.ordered = t.ordered && *r > last;
                    last = *r;
                    ++t.received;
                  } else if (auto* lag = std::get_if<Lagged>(&r.error())) {
                    t.lost += lag->count;
                  } else {
                    t.closed = true;
                    break;
                  }
                }
                ++finished;
              },
              boost::asio::detached);
        }
        // The thread owns the last sender. When its function has finished, the sender is destroyed
        // with it, and that is what brings the receivers to Closed.
        std::thread producer([sender = std::move(tx)]() mutable {
          for (int i = 1; i <= kItems; ++i) sender.send(i);
        });
        // Waits at most 20000 rounds of about 1 ms, so a receiver that misses its wake-up shows as
        // a failed closed check.
        for (int i = 0; i < 20000 && finished.load() < kReceivers; ++i) co_await sleep_real(1ms);
        producer.join();
      }(),
      4);
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.ordered);
    // The receivers subscribed before the first send, so each of the 20000 items must be either
    // received or included in a lag count.
    EXPECT_EQ(t.received + t.lost, static_cast<std::uint64_t>(kItems));
  }
}

}  // namespace
}  // namespace velkor::runtime
