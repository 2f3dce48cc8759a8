/*
 * Checks a channel that carries a single value from one sender to one receiver. The value or an
 * error travels through send and recv, across threads in the first test and between coroutines on
 * one executor in the next. A send that cannot deliver returns its value as the error, and a
 * receiver whose sender is gone or spent gets kSenderDropped.
 */
#include "runtime/oneshot.h"

#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Oneshot, DeliversTheValueSentFromAnotherThreadOnce) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  std::unique_ptr<int> got;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        std::thread sender([&tx] { EXPECT_TRUE(tx.send(std::make_unique<int>(7))); });
        auto r = co_await rx.recv();
        // Joined before the check, because leaving the coroutine with a joinable std::thread would
        // call std::terminate.
        sender.join();
        CO_ASSERT(r);
        got = std::move(*r);
        // Received once; afterwards the channel is spent.
        EXPECT_EQ((co_await rx.recv()).error(), OneshotError::kSenderDropped);
      }(),
      2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST(Oneshot, ASenderDroppedUnsentWakesTheReceiverWithAnError) {
  auto [tx, rx] = make_oneshot<int>();
  std::optional<OneshotSender<int>> sender(std::move(tx));
  // Empty until recv finishes, so a receiver still waiting differs from one that got an error.
  std::optional<std::expected<int, OneshotError>> got;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor, [&]() -> boost::asio::awaitable<void> { got = co_await rx.recv(); }, boost::asio::detached);
    co_await yield();
    EXPECT_FALSE(got);
    sender.reset();
    co_await yield();
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), OneshotError::kSenderDropped);
}

TEST(Oneshot, SendHandsTheValueBackWhenNobodyCanReceiveIt) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<OneshotReceiver<std::string>> receiver(std::move(rx));
  EXPECT_FALSE(tx.is_closed());
  receiver.reset();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("reply");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reply");

  auto [tx2, rx2] = make_oneshot<std::string>();
  ASSERT_TRUE(tx2.send("first"));
  EXPECT_EQ(tx2.send("second").error(), "second");  // a sender is spent by its first send
  // The refused second send did not overwrite the first value.
  EXPECT_EQ(rx2.try_recv(), "first");
}

TEST(Oneshot, ACancelledRecvLeavesTheValueForTheNextOne) {
  auto [tx, rx] = make_oneshot<int>();
  block_on([&]() -> boost::asio::awaitable<void> {
    auto r = co_await (rx.recv() || yield());
    EXPECT_EQ(r.index(), 1u);
    // kEmpty rather than an error about the sender: cancelling the wait leaves the receiver usable
    // and the channel open.
    EXPECT_EQ(rx.try_recv().error(), OneshotTryError::kEmpty);
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

}  // namespace
}  // namespace velkor::runtime
