// The channel seen from a dedicated thread outside the runtime: blocking receive and send with and
// without a deadline, and the receiver's readiness descriptor.

#include "runtime/channel.h"

#include "support.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kFarDeadline = 30s;

std::chrono::steady_clock::time_point blocking_far() {
  return std::chrono::steady_clock::now() + kFarDeadline;
}

std::chrono::steady_clock::time_point blocking_past() {
  return std::chrono::steady_clock::now() - 1s;
}

// True when `fd` polls readable within `timeout` (0: right now).
bool fd_readable(int fd, std::chrono::milliseconds timeout = 0ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ChannelBlocking, AThreadReceivesWhatTheRuntimeSendsInOrderThenTheEnd) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::vector<std::optional<std::string>> got;
  std::thread consumer([&rx = rx, &got] {
    for (;;) {
      got.push_back(rx.blocking_recv());
      if (!got.back()) return;
    }
  });
  testing::block_on(
      [](Sender<std::string> sender) -> boost::asio::awaitable<void> {
        // More items than room: the sends wait for the blocked thread to take them.
        for (const char* s : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(co_await sender.send(s));
      }(std::move(tx)),
      2);
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", "c", "d", "e", std::nullopt}));
}

TEST(ChannelBlocking, ReceiveWithADeadlineTellsAnItemFromTimeFromTheEnd) {
  auto [tx, rx] = make_channel<int>(2);
  std::optional<Sender<int>> sender(std::move(tx));
  EXPECT_EQ(rx.recv_for(blocking_past()).error(), TryRecvError::kEmpty);

  ASSERT_TRUE(sender->try_send(1));
  EXPECT_EQ(rx.recv_for(blocking_past()), 1);  // an item is taken even when the deadline has passed

  // A waiting receiver wakes for an item from another thread, long before its deadline.
  std::thread late([&] { EXPECT_TRUE(sender->try_send(2)); });
  EXPECT_EQ(rx.recv_for(blocking_far()), 2);
  late.join();

  // The end wakes a waiting receiver too; queued items come before it.
  ASSERT_TRUE(sender->try_send(3));
  std::thread ender([&] { sender.reset(); });
  EXPECT_EQ(rx.recv_for(blocking_far()), 3);
  ender.join();
  EXPECT_EQ(rx.recv_for(blocking_far()).error(), TryRecvError::kClosed);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(ChannelBlocking, SendWithADeadlineWaitsForRoomAndHandsTheValueBackOtherwise) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.blocking_send_for(std::make_unique<int>(1), blocking_past()));  // room: no wait

  auto full = tx.blocking_send_for(std::make_unique<int>(2), blocking_past());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::unique_ptr<int>>::Kind::kFull);
  EXPECT_EQ(*full.error().value, 2);

  // An asynchronous receiver on the runtime makes room for a sender blocked on this thread.
  std::optional<std::unique_ptr<int>> taken;
  std::thread runtime_side([&rx = rx, &taken] {
    testing::block_on([](Receiver<std::unique_ptr<int>>& r,
                         std::optional<std::unique_ptr<int>>& out) -> boost::asio::awaitable<void> {
      auto item = co_await r.recv();
      if (item) out = std::move(*item);
    }(rx, taken));
  });
  ASSERT_TRUE(tx.blocking_send_for(std::make_unique<int>(3), blocking_far()));
  runtime_side.join();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, 1);

  // A close releases a blocked sender with its value.
  std::thread closer([&rx = rx] { rx.close(); });
  auto closed = tx.blocking_send_for(std::make_unique<int>(4), blocking_far());
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendError<std::unique_ptr<int>>::Kind::kClosed);
  EXPECT_EQ(*closed.error().value, 4);
}

TEST(ChannelBlocking, TheReadinessDescriptorIsReadableExactlyWhileThereIsSomethingToTake) {
  auto [tx, rx] = make_channel<int>(4);
  std::optional<Sender<int>> sender(std::move(tx));
  const auto fd = rx.ready_fd();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(rx.ready_fd(), fd);  // one descriptor per receiver, made once

  EXPECT_FALSE(fd_readable(*fd));
  ASSERT_TRUE(sender->try_send(1));
  ASSERT_TRUE(sender->try_send(2));
  EXPECT_TRUE(fd_readable(*fd));
  EXPECT_TRUE(fd_readable(*fd));  // polling consumes nothing
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(fd_readable(*fd));  // one item is still queued
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(fd_readable(*fd));

  // A copy has a descriptor of its own that follows the same queue.
  auto copy = rx;
  const auto copy_fd = copy.ready_fd();
  ASSERT_TRUE(copy_fd);
  EXPECT_NE(*copy_fd, *fd);
  ASSERT_TRUE(sender->try_send(3));
  EXPECT_TRUE(fd_readable(*copy_fd));
  EXPECT_EQ(copy.try_recv(), 3);
  EXPECT_FALSE(fd_readable(*fd));

  // A poll on another thread wakes for a send from the runtime.
  std::thread poller([fd = *fd] { EXPECT_TRUE(fd_readable(fd, 30'000ms)); });
  testing::block_on(
      [](Sender<int>& s) -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await s.send(4)); }(*sender));
  poller.join();
  EXPECT_EQ(rx.try_recv(), 4);

  // The end of the channel is something to take as well.
  sender.reset();
  EXPECT_TRUE(fd_readable(*fd));
  EXPECT_TRUE(fd_readable(*copy_fd));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST(ChannelBlocking, TheReadinessDescriptorFollowsACloseAndMovesWithItsReceiver) {
  auto [tx, rx] = make_channel<int>(1);
  const auto fd = rx.ready_fd();
  ASSERT_TRUE(fd);
  auto moved = std::move(rx);
  EXPECT_EQ(moved.ready_fd(), fd);
  EXPECT_FALSE(fd_readable(*fd));
  moved.close();
  EXPECT_TRUE(fd_readable(*fd));
  EXPECT_EQ(tx.try_send(1).error().kind, TrySendError<int>::Kind::kClosed);
}

// Runtime senders and a blocking thread that polls its descriptor and drains with try_recv, the way
// a thread serving its queue and an X connection does, and blocking senders against a runtime
// receiver: nothing is lost or duplicated and every descriptor wake is backed by an item or the end.
TEST(ChannelBlocking, PollingAndBlockingThreadsLoseNothingBesideTheRuntime) {
  constexpr int kPerSender = 400;
  constexpr int kSenders = 3;
  auto [tx, rx] = make_channel<int>(3);
  std::vector<int> got;
  std::thread consumer([&rx = rx, &got] {
    const auto fd = rx.ready_fd();
    ASSERT_TRUE(fd);
    for (;;) {
      ASSERT_TRUE(fd_readable(*fd, 30'000ms));
      auto item = rx.try_recv();
      if (!item && item.error() == TryRecvError::kClosed) return;
      if (item) got.push_back(*item);
    }
  });
  std::vector<std::thread> blocking_senders;
  for (int s = 0; s < kSenders; ++s) {
    blocking_senders.emplace_back([s, sender = tx]() mutable {
      for (int i = 0; i < kPerSender; ++i)
        EXPECT_TRUE(sender.blocking_send_for(s * kPerSender + i, blocking_far()));
    });
  }
  testing::block_on(
      [](Sender<int> sender) -> boost::asio::awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(co_await sender.send(kSenders * kPerSender + i));
      }(std::move(tx)),
      2);
  for (auto& t : blocking_senders) t.join();
  consumer.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), static_cast<std::size_t>((kSenders + 1) * kPerSender));
  for (int i = 0; i < static_cast<int>(got.size()); ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace velkor::runtime
