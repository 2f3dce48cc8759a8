#pragma once

// The video side of host access: one long-lived task that captures the monitor being served,
// encodes it with the best encoder that starts and hands every encoded frame to the viewers' video
// track writers through a broadcast; and the commands that steer it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "desktop/capture_geometry.h"
#include "platform/screen_source.h"
#include "proto/messages.h"
#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "server/desktop_capture/capture_error.h"
#include "server/desktop_capture/encoder_catalogue.h"

struct _GstPad;

namespace velkor::server {

class StillLatch;

// Room of the frame broadcast: a receiver further behind loses the oldest frames.
inline constexpr std::size_t kEncodedFrameCapacity = 16;
// Room of the command channel; senders wait while it is full.
inline constexpr std::size_t kDesktopCaptureCommandCapacity = 8;
// The highest frame rate a viewer may ask for: the highest rate the display map offers.
inline constexpr std::uint32_t kMaxViewerFrameRate = 60;

// One encoded access unit (H.264 byte-stream in access units, AV1 OBUs in temporal units, or a VP9
// frame) as the application sink delivered it, shared by every receiver.
struct EncodedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t pts = 0;  // nanoseconds of pipeline running time; 0 when the buffer had none
  std::uint64_t dts = 0;  // the pts when the buffer had none
  std::uint64_t duration = 0;
  bool keyframe = false;  // the buffer is not a delta unit
};

// Who gets to decide about an encoder change that the requester may stop waiting for: each side
// sets it only from pending, so exactly one of them wins.
class ConfigureClaim {
 public:
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kApplying = 1;
  static constexpr std::uint8_t kAbandoned = 2;

  // The capture task, before it applies the change: false when the requester gave up first.
  bool try_apply() { return advance(kApplying); }
  // The requester, when it stops waiting: false when capture is already applying the change.
  bool try_abandon() { return advance(kAbandoned); }
  std::uint8_t state() const { return state_.load(std::memory_order_acquire); }

 private:
  bool advance(std::uint8_t to) {
    std::uint8_t expected = kPending;
    return state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  std::atomic<std::uint8_t> state_{kPending};
};

// What a handled configuration did: for a rate change, the frame rate applied (after clamping).
struct ConfigureApplied {
  std::optional<std::uint32_t> frame_rate;
  bool operator==(const ConfigureApplied&) const = default;
};
// The acknowledgement of a configuration: success, or the failure text for the session side to
// report (and to undo what it changed ahead, such as the capture geometry).
using ConfigureAck = std::expected<ConfigureApplied, CaptureError>;

namespace desktop_capture_msg {

// A screen configuration. `ack` is answered after the handling, failures included; it is dropped
// without a value when the request carries no configuration. Only encoder changes carry a claim.
struct Configure {
  std::unique_ptr<session::v1::ConfigureScreen> request;
  runtime::OneshotSender<ConfigureAck> ack;
  std::shared_ptr<ConfigureClaim> claim;
};
struct Bitrate {
  std::uint32_t target_kbps = 0;
  std::uint32_t peak_kbps = 0;
};
struct Keyframe {};
// Switch to the best encoder of a codec.
struct SetCodec {
  Codec codec = remote_desktop::v1::CODEC_UNSPECIFIED;
};

}  // namespace desktop_capture_msg

using DesktopCaptureMsg = std::variant<desktop_capture_msg::Configure, desktop_capture_msg::Bitrate,
                                       desktop_capture_msg::Keyframe, desktop_capture_msg::SetCodec>;

// Called at every pipeline build with the "src" pad of `video_queue` (scaled raw frames just before
// the encoder), for a probe of the caller's own, after the build installed the latency stamp there
// (when VELKOR_LATENCY_STAMP is present); runs on the blocking pool.
using QueuePadHook = std::function<void(_GstPad* pad)>;

// Everything the task is given when it is spawned.
struct DesktopCaptureSetup {
  runtime::CancellationToken token;
  runtime::BroadcastSender<EncodedFrame> frames;
  runtime::Receiver<DesktopCaptureMsg> commands;
  std::shared_ptr<StillLatch> latch;
  // The number of viewers whose video track writer runs. The task subscribes and lets go of it.
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count;
  // The monitor being captured; read at every build and monitor change, never waited on.
  runtime::WatchReceiver<desktop::CaptureGeometry> geometry;
  // Where GStreamer state changes and their waits run (they block for up to seconds).
  runtime::BlockingPool* blocking = nullptr;
  std::shared_ptr<platform::ScreenSource> screen;
  // Times the rebuild back-off after the pipeline failed.
  std::shared_ptr<runtime::Clock> clock;
  QueuePadHook queue_pad_hook;
  // Fired when the screen source finds the display gone. The task then lets its pipeline go and
  // builds none for the rest of its run: the display's owner stops it and starts a new one.
  runtime::CancellationToken display_lost;
};

// Runs until the token fires or the command channel closes (success), or fails when the catalogue is
// empty ("No video encoder available! Install GStreamer plugins.") or no entry starts ("No video
// encoder could start the pipeline"). GStreamer must be initialised.
boost::asio::awaitable<std::expected<void, CaptureError>> run_desktop_capture(DesktopCaptureSetup setup);

}  // namespace velkor::server
