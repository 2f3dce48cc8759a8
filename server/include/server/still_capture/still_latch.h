#pragma once

// The still latch: hands the next raw frame that leaves the screen-capture source to whoever waits
// for one (screenshots, the frame-size request) and keeps no frame between requests. While nobody
// waits, the buffer probe reads one flag per frame and copies nothing.
//
// One latch per served desktop, shared by reference counting between host access, the desktop
// capture task, the two probes on the capture source's pad and the request plane. The waiting side
// runs on the asynchronous runtime (inside a task, so on a strand); the probes run on the GStreamer
// streaming thread of the source.

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "server/still_capture/still_frame.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

struct _GstPad;

namespace velkor::server {

// Width and height of the source's negotiated caps; nothing before the first caps.
using CaptureSize = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

class StillLatch {
 public:
  // An empty latch: no pad, no capture size, no waiter.
  StillLatch();
  // Drops the pending waits (they end with "no frame available"), clears the pad reference and
  // closes the capture-size watch.
  ~StillLatch();
  StillLatch(const StillLatch&) = delete;
  StillLatch& operator=(const StillLatch&) = delete;

  // A receiver of the negotiated capture size, which the caps probe publishes.
  runtime::WatchReceiver<CaptureSize> subscribe_capture_size() const;

  // Width and height of the capture source's current caps, read through the pad the latch points
  // at; nothing without a live pad, caps or readable video info.
  CaptureSize source_pad_size() const;

  // ---- for the probes and wait_still_frame --------------------------------------------------------

  // Appends a pending wait, then raises `wanted`.
  void add_waiter(runtime::OneshotSender<StillFrame> sender);
  // Takes every pending wait out (lowering `wanted` first); empty while nobody waits. Cheap while
  // `wanted` is down.
  std::vector<runtime::OneshotSender<StillFrame>> take_waiters();
  // Removes the waits whose receiver is gone; lowers `wanted` when none is left.
  void prune_waiters();
  bool wanted() const { return wanted_.load(std::memory_order_acquire); }

  // Stores a new capture size; answers whether it differed from the stored one.
  bool publish_capture_size(std::uint32_t width, std::uint32_t height);
  // Points the latch at the source's output pad (kept as a weak reference).
  void set_source_pad(_GstPad* pad);

 private:
  struct PadRef;

  std::unique_ptr<PadRef> source_pad_;
  runtime::WatchSender<CaptureSize> capture_size_;
  std::mutex waiters_mu_;
  std::vector<runtime::OneshotSender<StillFrame>> waiters_;
  std::atomic<bool> wanted_{false};
};

// Waits for the next frame leaving the capture source after this call, at most `timeout` on `clock`.
// No frame in time, or a frame that could not be delivered: StillErrorKind::kNoFrame ("no frame
// available"). Must run inside a task (on a strand).
boost::asio::awaitable<std::expected<StillFrame, StillError>> wait_still_frame(
    std::shared_ptr<StillLatch> latch, runtime::Clock::duration timeout, runtime::Clock& clock);

// Attaches the latch to the capture source's output pad ("src" of `video_source`): points the latch
// at it, then installs the caps probe (publishing the negotiated size) and the frame probe, each
// holding its own reference to the latch until the probe goes with the pad. A null pad installs
// nothing (every later wait ends with "no frame available"). Call before the pad carries caps.
void install_still_latch(const std::shared_ptr<StillLatch>& latch, _GstPad* source_pad);

}  // namespace velkor::server
