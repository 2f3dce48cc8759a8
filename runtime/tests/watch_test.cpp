/*
 * Checks a watch channel, which keeps one current value and lets each receiver track separately
 * whether it has seen it. The tests publish through the sender, then ask receivers what changed,
 * either directly or from coroutines run by block_on. They also cover waits that are cancelled, a
 * sender that goes away and a writer on another thread.
 */
#include "runtime/watch.h"

#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Watch, ReceiversSeeOnlyTheLatestValueAndEachChangeOnce) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  // Returns the value it displaced: 2, since the earlier 1 was already overwritten.
  EXPECT_EQ(tx.send_replace(3), 2);
  auto late = tx.subscribe();  // has seen 3
  auto copy = rx;              // has not
  block_on([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
    // changed() itself marked 3 as seen for rx; copy keeps its own mark and still reports a
    // change.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_FALSE(late.has_changed());
    // With nothing new, changed() waits.
    auto r = co_await (rx.changed() || yield());
    EXPECT_EQ(r.index(), 1u);
  }());
  EXPECT_EQ(copy.borrow_and_update(), 3);
  EXPECT_FALSE(copy.has_changed());
}

TEST(Watch, SendIfModifiedPublishesOnlyRealChanges) {
  auto [tx, rx] = make_watch<std::string>("online");
  // The callback's result decides whether to publish. Here the comparison is false, so the
  // assignment after && is skipped; with "offline" below it assigns, and the comma yields true.
  EXPECT_FALSE(tx.send_if_modified([](std::string& v) { return v != "online" && (v = "online", true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& v) { return v != "offline" && (v = "offline", true); }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "offline");
  EXPECT_EQ(tx.borrow(), "offline");
}

TEST(Watch, EverSentTellsAPublishedValueFromTheInitialOne) {
  auto [tx, rx] = make_watch<int>(0);
  auto late = tx.subscribe();
  EXPECT_FALSE(rx.ever_sent());
  // A refused modification publishes nothing.
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_FALSE(late.ever_sent());
  tx.send(0);  // the same value, but published
  EXPECT_TRUE(rx.ever_sent());
  EXPECT_TRUE(late.ever_sent());
  // A receiver created after the send has nothing new to see, yet still answers true.
  EXPECT_TRUE(tx.subscribe().ever_sent());
}

TEST(Watch, ChangedWakesWaitersAndReportsTheWriterGoing) {
  auto [tx, rx] = make_watch<int>(0);
  auto other = tx.subscribe();
  // Held in an optional so that reset() can destroy the sender in the middle of the test.
  std::optional<WatchSender<int>> writer(std::move(tx));
  // Needs no lock: both waiters and the test body share one strand.
  std::vector<bool> results;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (auto* r : {&rx, &other}) {
      // co_spawn keeps the lambda alive with its coroutine, and r is copied because the loop
      // variable moves on.
      boost::asio::co_spawn(
          executor,
          [&, r]() -> boost::asio::awaitable<void> {
            results.push_back(co_await r->changed());
            results.push_back(co_await r->changed());
          },
          boost::asio::detached);
    }
    co_await yield();
    EXPECT_TRUE(results.empty());
    writer->send(7);
    co_await yield();
    // One send wakes each waiter once; both are now in their second changed().
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    writer.reset();
    co_await yield();
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
  }());
}

TEST(Watch, AValueSentJustBeforeTheWriterGoesIsStillSeen) {
  auto [tx, rx] = make_watch<int>(0);
  {
    // Destroyed at the end of this block, before the receiver first looks.
    auto writer = std::move(tx);
    writer.send(5);
  }
  block_on([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(co_await rx.changed());
  }());
  EXPECT_EQ(rx.try_changed(), false);
}

TEST(Watch, ACancelledWaitMarksNothingSeen) {
  auto [tx, rx] = make_watch<int>(0);
  block_on([&]() -> boost::asio::awaitable<void> {
    auto r = co_await (rx.changed() || yield());
    EXPECT_EQ(r.index(), 1u);
    tx.send(1);
    // ready() only waits; it leaves the value unseen for changed().
    co_await rx.ready();
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
  }());
}

TEST(Watch, ConcurrentReaderNeverGoesBackAndSeesTheLastValue) {
  constexpr int kLast = 5000;
  auto [tx, rx] = make_watch<int>(0);
  std::vector<int> seen;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        std::thread writer([&tx] {
          for (int i = 1; i <= kLast; ++i) tx.send(i);
        });
        while (co_await rx.changed()) {
          // Marks exactly the value it reads. If 4 replaces 3 after the wake-up, 4 is recorded and
          // not reported again.
          seen.push_back(rx.borrow_and_update());
          // tx outlives this loop, so without the break changed() would wait for a value that
          // never comes.
          if (seen.back() == kLast) break;
        }
        writer.join();
      }(),
      4);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted with no equal neighbours means strictly rising: 1, 4, 4 passes the check above but
  // fails here. Gaps are allowed.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), kLast);
}

}  // namespace
}  // namespace velkor::runtime
