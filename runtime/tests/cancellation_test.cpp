/*
 * Checks that cancelling a token reaches its descendants but not its ancestors, and that both ways
 * of hearing about it, the on_cancel callbacks and the cancelled() waits, hold up when tokens are
 * dropped, waits are abandoned or threads race. Copies of a token share one state, which lets a
 * thread or a test cancel through one copy what was registered through another. A callback stays
 * registered only as long as its CancelRegistration is kept.
 */
#include "runtime/cancellation.h"

#include "runtime/clock.h"
#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(CancellationToken, CancellingAParentReachesEveryDescendantButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from a cancelled token starts cancelled.
  EXPECT_TRUE(root.child_token().child_token().is_cancelled());
}

TEST(CancellationToken, CopiesShareStateAndChildrenOutliveDroppedParents) {
  CancellationToken original;
  CancellationToken copy = original;
  CancellationToken moved = std::move(copy);
  moved.cancel();
  EXPECT_TRUE(original.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());  // moving copies, so the source stays usable

  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child_token();
  // The copy keeps the parent's state reachable after reset() destroys the original, so the cancel
  // below still has a path to the child.
  auto canceller = *parent;
  parent.reset();
  canceller.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, OnCancelRunsOnceLateRegistrationAtOnceAndUnregistersOnDrop) {
  CancellationToken parent;
  auto child = parent.child_token();
  int kept = 0;
  int dropped = 0;
  auto registration = child.on_cancel([&] { ++kept; });
  {
    auto gone = child.on_cancel([&] { ++dropped; });
  }

  parent.cancel();
  // Neither a repeated cancel of the parent nor a direct cancel of the child may run the callback
  // again.
  parent.cancel();
  child.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // The token is already cancelled, so the callback has run by the time on_cancel returns.
  auto late_registration = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, CancelledWakesEveryWaiterAcrossThreads) {
  constexpr int kWaiters = 64;
  CancellationToken token;
  std::atomic<int> woken = 0;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < kWaiters; ++i) {
          boost::asio::co_spawn(
              boost::asio::make_strand(executor),
              [&]() -> boost::asio::awaitable<void> {
                co_await token.cancelled();
                ++woken;
              },
              boost::asio::detached);
        }
        co_await yield();
        EXPECT_EQ(woken.load(), 0);
        std::thread canceller([&] { token.cancel(); });
        // Polls for at most 5000 rounds of about 1 ms, so a lost wake-up ends in a wrong count
        // after the loop and not in an endless wait.
        for (int i = 0; i < 5000 && woken.load() < kWaiters; ++i) co_await sleep_real(1ms);
        canceller.join();
        // Already cancelled: no wait at all.
        co_await token.cancelled();
      }(),
      4);
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(CancellationToken, AbandonedWaitsLeaveNothingBehind) {
  CancellationToken token;
  SystemClock clock;
  block_on([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      // The token is not cancelled during the loop, so the zero-length sleep wins and the token
      // wait is dropped, 100 times over.
      auto r = co_await (token.cancelled() || clock.sleep_for(0ms));
      EXPECT_EQ(r.index(), 1u);
    }
  }());
  // The abandoned waits unregistered themselves: cancelling now touches no freed waiter (ASan).
  token.cancel();
}

TEST(CancellationToken, WaitsAndCallbacksOnATemporaryChildStillHearTheParent) {
  CancellationToken parent;
  int fired = 0;
  // The child token is destroyed at the end of this statement; only the registration is left to
  // link the callback to the parent.
  auto registration = parent.child_token().on_cancel([&] { ++fired; });
  bool woken = false;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          // The temporary child lives in the coroutine frame until the co_await expression ends,
          // so it lasts for the whole wait.
          co_await parent.child_token().cancelled();
          woken = true;
        },
        boost::asio::detached);
    co_await yield();
    parent.cancel();
    // Gives the woken task a turn to set its flag before block_on returns.
    co_await yield();
  }());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(woken);
}

TEST(CancellationToken, RegistrationsRacingCancelEachFireExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  CancellationToken token;
  std::atomic<int> fired = 0;
  // One list per thread, created up front, so push_back needs no lock. Keeping the registrations
  // matters too: one dropped before the cancel would never fire.
  std::vector<std::vector<CancelRegistration>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every other registration goes through a temporary child.
      for (int i = 0; i < kPerThread; ++i) {
        auto on = i % 2 ? token : token.child_token();
        kept[t].push_back(on.on_cancel([&] { ++fired; }));
      }
    });
  }
  // Starts while the other threads may still be registering. A callback registered before the
  // cancel is run by it, and a later one runs at registration.
  std::thread canceller([&] { token.cancel(); });
  for (auto& t : threads) t.join();
  canceller.join();
  // Whichever side wins each race, the total is 8 * 200 = 1600; a missed callback would make it
  // smaller and a double call larger.
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace velkor::runtime
