/*
 * Checks what a caller of request_latest_cursor gets when the channel's receiving end is closed,
 * and when the request is taken but its reply slot is dropped. Both give the same empty result, so
 * the captured log lines are what tells the two failures apart. A last test pins the exact debug
 * text of describe, with and without a cursor.
 */
#include "server/cursor_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "runtime/runtime.h"

namespace velkor::server {
namespace {

// Blocks the test thread until the coroutine ends on the runtime's executor. get() rethrows what
// the task threw, and the 60 second limit turns a reply that never comes into an exception.
template <class T>
T cursor_test_run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("task hung");
  return done.get();
}

TEST(CursorRequestTest, ALatestCursorRequestThatCannotBeAnsweredGivesNothingAndSaysWhy) {
  runtime::Runtime rt(1, 1);
  common::LogCapture capture;
  {
    auto [tx, rx] = runtime::make_channel<CursorRequest>(kCursorRequestCapacity);
    rx.close();
    EXPECT_FALSE(cursor_test_run(rt, request_latest_cursor(tx)));
  }
  {
    auto [tx, rx] = runtime::make_channel<CursorRequest>(kCursorRequestCapacity);
    // The task takes the request and drops its reply slot unanswered.
    auto dropper = [](runtime::Receiver<CursorRequest> requests) -> boost::asio::awaitable<void> {
      auto request = co_await requests.recv();
      request.reset();
    };
    // The receiver moves into the coroutine's own parameter, so it lives until the request has
    // been taken and dropped.
    auto dropped = boost::asio::co_spawn(rt.executor(), dropper(std::move(rx)), boost::asio::use_future);
    EXPECT_FALSE(cursor_test_run(rt, request_latest_cursor(tx)));
    dropped.get();
  }
  EXPECT_TRUE(capture.contains("failed to send latest cursor command: channel closed",
                               "velkor_server::cursor_capture"));
  EXPECT_TRUE(
      capture.contains("failed to get latest cursor: channel closed", "velkor_server::cursor_capture"));
}

TEST(CursorRequestTest, TheDebugFormListsTheFieldsAndThePixelCount) {
  const CursorData cursor{.id = 7,
                          .hotx = 1,
                          .hoty = 2,
                          .width = 3,
                          .height = 4,
                          .x = -5,
                          .y = 6,
                          .colors = std::make_shared<const std::vector<std::uint8_t>>(48)};
  EXPECT_EQ(
      describe(std::optional(cursor)),
      "Some(CursorData { id: 7, hotx: 1, hoty: 2, width: 3, height: 4, x: -5, y: 6, colors: 48 bytes })");
  EXPECT_EQ(describe(std::optional<CursorData>()), "None");
}

}  // namespace
}  // namespace velkor::server
