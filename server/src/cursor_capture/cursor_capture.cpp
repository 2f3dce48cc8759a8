#include "server/cursor_capture.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"
#include "desktop/monitors.h"
#include "platform/cursor_reader.h"
#include "runtime/interval.h"
#include "runtime/select.h"

namespace velkor::server {
namespace {

constexpr std::string_view kCursorCaptureTarget = "velkor_server::cursor_capture";

auto cursor_capture_log() {
  return common::logger(kCursorCaptureTarget);
}

// The task's own state between ticks.
class CursorCapture {
 public:
  CursorCapture(runtime::BroadcastSender<CursorData> cursors,
                runtime::WatchReceiver<desktop::CaptureGeometry> geometry)
      : cursors_(std::move(cursors)), geometry_(std::move(geometry)) {}

  bool watched() const { return cursors_.receiver_count() != 0; }
  const runtime::BroadcastSender<CursorData>& cursors() const { return cursors_; }
  // The task sleeps until someone subscribes: what it holds may be stale by the next answer.
  void sleep_unwatched() { skipped_ = true; }

  void tick() {
    // Nobody watches: the X server is not asked ten times a second for a cursor no one receives. The
    // next answer reads it afresh instead.
    if (!watched()) {
      skipped_ = true;
      return;
    }
    capture();
    broadcast();
  }

  void answer(CursorRequest request) {
    if (std::exchange(skipped_, false)) capture();
    if (auto unsent = request.send(current_); !unsent)
      cursor_capture_log()->error("error sending latest cursor {}", describe(unsent.error()));
  }

 private:
  void capture() {
    if (!reader_ || reader_->lost()) {
      auto reader = platform::CursorReader::create();
      if (!reader) {
        report_failure(reader.error().text());
        return;
      }
      reader_ = std::move(*reader);
    }
    auto image = reader_->capture();
    if (!image) {
      // A lost server is worth a line; a cursor that cannot be converted is skipped silently.
      if (reader_->lost()) report_failure(image.error().text());
      return;
    }
    last_failure_.clear();
    const auto [x, y] = desktop::to_capture_pixels(geometry_.borrow(), image->pointer_x, image->pointer_y);
    current_ =
        CursorData{.id = image->id,
                   .hotx = image->hotx,
                   .hoty = image->hoty,
                   .width = image->width,
                   .height = image->height,
                   .x = x,
                   .y = y,
                   .colors = std::make_shared<const std::vector<std::uint8_t>>(std::move(image->rgba))};
    last_id_ = image->id;
  }

  // Once per different failure: a gone X server would otherwise log ten lines a second.
  void report_failure(const std::string& text) {
    if (text == last_failure_) return;
    last_failure_ = text;
    cursor_capture_log()->error("error capturing cursor {}", text);
  }

  void broadcast() {
    if (!current_ || cursors_.receiver_count() == 0) return;
    if (!cursors_.send(*current_)) {
      cursor_capture_log()->error("error broadcasting cursor {}", "channel closed");
      return;
    }
    cursor_capture_log()->debug("broadcasted new cursor with id {}",
                                last_id_ ? fmt::format("Some({})", *last_id_) : std::string("None"));
  }

  runtime::BroadcastSender<CursorData> cursors_;
  runtime::WatchReceiver<desktop::CaptureGeometry> geometry_;
  std::unique_ptr<platform::CursorReader> reader_;
  std::optional<CursorData> current_;
  std::optional<std::uint64_t> last_id_;
  std::string last_failure_;
  // True when ticks went by without a capture since the last one.
  bool skipped_ = false;
};

}  // namespace

std::string describe(const CursorData& cursor) {
  return fmt::format(
      "CursorData {{ id: {}, hotx: {}, hoty: {}, width: {}, height: {}, x: {}, y: {}, colors: {} bytes }}",
      cursor.id, cursor.hotx, cursor.hoty, cursor.width, cursor.height, cursor.x, cursor.y,
      cursor.colors ? cursor.colors->size() : 0);
}

std::string describe(const std::optional<CursorData>& cursor) {
  return cursor ? "Some(" + describe(*cursor) + ")" : std::string("None");
}

boost::asio::awaitable<void> run_cursor_capture(runtime::BroadcastSender<CursorData> cursors,
                                                runtime::Sender<CursorRequest> requests_tx,
                                                runtime::Receiver<CursorRequest> requests,
                                                runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                                                runtime::CancellationToken token,
                                                std::shared_ptr<runtime::Clock> clock) {
  CursorCapture capture(std::move(cursors), std::move(geometry));
  runtime::Interval ticks(clock, kCursorCapturePeriod, runtime::MissedTicks::kSkip);
  bool stop = false;
  const auto on_request = [&](std::optional<CursorRequest> request) {
    if (request) capture.answer(std::move(*request));
  };
  const auto on_tick = [&](runtime::Clock::time_point) { capture.tick(); };
  while (!stop) {
    runtime::Select select;
    select.on(runtime::branch::cancelled(token), [&] { stop = true; })
        .on(runtime::branch::recv(requests), on_request);
    // Nobody watches: no ticks at all until the first subscriber, whose tick is then due at once.
    if (capture.watched()) {
      select.on(runtime::branch::tick(ticks), on_tick);
    } else {
      capture.sleep_unwatched();
      select.on(runtime::branch::subscribed(capture.cursors()), [] {});
    }
    co_await select.run();
  }
  cursor_capture_log()->info("premature exit from cursor capture loop");
  (void)requests_tx;
}

boost::asio::awaitable<std::optional<CursorData>> request_latest_cursor(
    runtime::Sender<CursorRequest> requests) {
  auto [reply_tx, reply_rx] = runtime::make_oneshot<std::optional<CursorData>>();
  auto sent = co_await requests.send(std::move(reply_tx));
  if (!sent) {
    cursor_capture_log()->error("failed to send latest cursor command: {}", "channel closed");
    co_return std::nullopt;
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) {
    cursor_capture_log()->error("failed to get latest cursor: {}", "channel closed");
    co_return std::nullopt;
  }
  co_return std::move(*reply);
}

}  // namespace velkor::server
