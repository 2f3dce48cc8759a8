#pragma once
// A served desktop with live capture, for what runs real viewers against the X display in DISPLAY:
// the desktop capture task with the handles every connection shares, and the chores of the rest of
// the served desktop on a thread of their own (input and clipboard queues drained, cursor requests
// answered without a cursor, the encoded frames counted). Shared by the session tests and the
// benchmarks; it uses no test framework.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/capture_geometry.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/connection/capture_handles.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/display_state/display_state.h"
#include "server/session_shared/capture_geometry_record.h"
#include "server/still_capture/still_latch.h"

namespace velkor::server::connection_test {

// The whole of a `width` x `height` screen, unscaled.
inline desktop::CaptureGeometry whole_screen_geometry(std::int32_t width, std::int32_t height) {
  desktop::CaptureGeometry geometry;
  geometry.scale = 1.0;
  geometry.capture_width = width;
  geometry.capture_height = height;
  geometry.monitor_width = width;
  geometry.monitor_height = height;
  return geometry;
}

template <class T>
struct LiveChannel {
  explicit LiveChannel(std::size_t capacity) : LiveChannel(runtime::make_channel<T>(capacity)) {}
  explicit LiveChannel(std::pair<runtime::Sender<T>, runtime::Receiver<T>> made)
      : tx(std::move(made.first)), rx(std::move(made.second)) {}
  runtime::Sender<T> tx;
  runtime::Receiver<T> rx;
};

class LiveServedDesktop {
 public:
  // Starts capture of the whole `width` x `height` screen; `queue_pad_hook` goes to the capture task
  // as it is (the latency stamp, for instance). GStreamer must be initialised.
  LiveServedDesktop(runtime::Runtime& runtime, const runtime::CancellationToken& cancel, std::int32_t width,
                    std::int32_t height, QueuePadHook queue_pad_hook = {})
      : geometry_(std::make_shared<CaptureGeometryRecord>(0, whole_screen_geometry(width, height))) {
    DesktopCaptureSetup setup{.token = cancel,
                              .frames = video_,
                              .commands = std::move(desktop_.rx),
                              .latch = latch_,
                              .viewer_count = viewer_count_,
                              .geometry = geometry_->subscribe(),
                              .blocking = &runtime.blocking(),
                              .screen = platform::ScreenSource::create(),
                              .clock = std::make_shared<runtime::SystemClock>(),
                              .queue_pad_hook = std::move(queue_pad_hook)};
    capture_ = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                     run_desktop_capture(std::move(setup)), boost::asio::use_future);
    arbiter_ = BitrateArbiter::create(desktop_.tx, runtime.executor());
    chores_ = std::thread([this] {
      while (!stop_.load()) {
        while (input_.rx.try_recv()) {
        }
        while (clipboard_.rx.try_recv()) {
        }
        while (auto request = cursor_requests_.rx.try_recv()) (void)request->send(std::nullopt);
        count_encoded();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  LiveServedDesktop(const LiveServedDesktop&) = delete;
  LiveServedDesktop& operator=(const LiveServedDesktop&) = delete;
  // The capture task ends with the token given at construction; cancel it first.
  ~LiveServedDesktop() {
    stop_ = true;
    chores_.join();
    if (capture_.valid()) capture_.wait_for(std::chrono::seconds(30));
  }

  CaptureHandles handles() const {
    return CaptureHandles{.input_commands = input_.tx,
                          .video_frames = video_,
                          .desktop_commands = desktop_.tx,
                          .viewer_count = viewer_count_,
                          .audio_frames = audio_,
                          .cursor_updates = cursors_,
                          .cursor_requests = cursor_requests_.tx,
                          .clipboard_updates = clipboard_updates_,
                          .clipboard_commands = clipboard_.tx,
                          .still_latch = nullptr};
  }
  const std::shared_ptr<BitrateArbiter>& arbiter() const { return arbiter_; }
  // The monitor capture follows, as the session hub holds it.
  const std::shared_ptr<CaptureGeometryRecord>& geometry() const { return geometry_; }
  // The frame size capture negotiated.
  runtime::WatchReceiver<CaptureSize> capture_size() const { return latch_->subscribe_capture_size(); }
  // Viewers whose video track writer runs.
  std::uint64_t viewers() const { return viewer_count_->borrow(); }
  // Frames the encoder gave the viewers' writers so far.
  std::uint64_t encoded_frames() const { return encoded_frames_.load(); }
  // Their bytes (frames lost to a lagging count are not in it).
  std::uint64_t encoded_bytes() const { return encoded_bytes_.load(); }
  // A display state of no one's, for connections built without a session hub.
  runtime::WatchReceiver<std::optional<DisplayState>> display_state() const { return display_.subscribe(); }

 private:
  void count_encoded() {
    for (;;) {
      auto frame = encoded_rx_.try_recv();
      if (frame) {
        ++encoded_frames_;
        if (frame->data) encoded_bytes_ += frame->data->size();
      } else if (const auto* lag = std::get_if<runtime::Lagged>(&frame.error())) {
        encoded_frames_ += lag->count;
      } else {
        return;
      }
    }
  }

  std::shared_ptr<CaptureGeometryRecord> geometry_;
  std::shared_ptr<StillLatch> latch_ = std::make_shared<StillLatch>();
  LiveChannel<DesktopCaptureMsg> desktop_{kDesktopCaptureCommandCapacity};
  LiveChannel<InputCommand> input_{kInputQueueCapacity};
  LiveChannel<CursorRequest> cursor_requests_{kCursorRequestCapacity};
  LiveChannel<ClipboardCommand> clipboard_{4};
  runtime::BroadcastSender<EncodedFrame> video_ =
      runtime::make_broadcast<EncodedFrame>(kEncodedFrameCapacity).first;
  runtime::BroadcastSender<AudioFrame> audio_ = runtime::make_broadcast<AudioFrame>(8).first;
  runtime::BroadcastSender<CursorData> cursors_ =
      runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity).first;
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates_ =
      runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count_ =
      std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first);
  runtime::WatchSender<std::optional<DisplayState>> display_ =
      runtime::make_watch<std::optional<DisplayState>>(std::nullopt).first;
  std::shared_ptr<BitrateArbiter> arbiter_;
  std::future<std::expected<void, CaptureError>> capture_;
  runtime::BroadcastReceiver<EncodedFrame> encoded_rx_ = video_.subscribe();
  std::atomic<std::uint64_t> encoded_frames_{0};
  std::atomic<std::uint64_t> encoded_bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread chores_;
};

}  // namespace velkor::server::connection_test
