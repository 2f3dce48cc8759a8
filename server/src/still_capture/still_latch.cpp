#include "server/still_capture/still_latch.h"

#include "common/log.h"
#include "platform/glib_ptr.h"
#include "platform/screen_source.h"
#include "runtime/select.h"
#include "still_capture/still_latch_probes.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>

namespace velkor::server {

namespace {

constexpr std::string_view kStillTarget = "velkor_server::still_capture";

StillLatch& latch_of(gpointer user_data) {
  return **static_cast<std::shared_ptr<StillLatch>*>(user_data);
}

std::uint64_t realtime_unix_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return unix_ms_of_realtime(now.tv_sec, now.tv_nsec);
}

struct StillFrameUnmap {
  void operator()(GstVideoFrame* frame) const { gst_video_frame_unmap(frame); }
};

// Plane 0 of the frame as mapped, from its first byte to the end of the mapping that holds it: the
// most a copy may read, whatever the caps or a video meta claim.
std::span<const std::uint8_t> mapped_plane0(const GstVideoFrame& frame) {
  const auto* begin = static_cast<const std::uint8_t*>(frame.map[0].data);
  const auto* plane = static_cast<const std::uint8_t*>(frame.data[0]);
  if (!begin || !plane || plane < begin || plane > begin + frame.map[0].size) return {};
  return {plane, static_cast<std::size_t>(begin + frame.map[0].size - plane)};
}

// The frame copied out of the buffer the probe sees; nothing when it cannot be read whole.
std::optional<StillFrame> copy_still_frame(GstPad* pad, GstPadProbeInfo* info) {
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) || !GST_IS_BUFFER(info->data)) {
    return std::nullopt;
  }
  platform::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) return std::nullopt;
  GstVideoInfo video_info;
  gst_video_info_init(&video_info);
  if (!gst_video_info_from_caps(&video_info, caps.get())) return std::nullopt;
  GstVideoFrame mapped;
  const auto flags = static_cast<GstMapFlags>(static_cast<unsigned>(GST_MAP_READ) |
                                              static_cast<unsigned>(GST_VIDEO_FRAME_MAP_FLAG_NO_REF));
  if (!gst_video_frame_map(&mapped, &video_info, GST_PAD_PROBE_INFO_BUFFER(info), flags)) return std::nullopt;
  std::unique_ptr<GstVideoFrame, StillFrameUnmap> unmap(&mapped);

  // The stride of the mapping: a video meta's own where the buffer carries one.
  const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
  // Size and format are those of the caps, whatever size a video meta declares.
  const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&video_info));
  const std::uint64_t needed =
      static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(std::max(stride, 0));
  // What the video info promises for plane 0, in the 32-bit arithmetic of its own size fields.
  const std::uint32_t promised =
      stride > 0 ? static_cast<std::uint32_t>(stride) *
                       static_cast<std::uint32_t>(GST_VIDEO_INFO_COMP_HEIGHT(&video_info, 0))
                 : 0;
  const auto plane = mapped_plane0(mapped);
  if (stride <= 0 || promised < needed || plane.size() < needed) {
    common::logger(kStillTarget)->warn("still latch saw a truncated plane; dropping the frame");
    return std::nullopt;
  }
  StillFrame frame;
  frame.data.assign(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(needed));
  frame.format = static_cast<std::int32_t>(GST_VIDEO_INFO_FORMAT(&video_info));
  frame.stride = static_cast<std::uint64_t>(stride);
  frame.width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&video_info));
  frame.height = height;
  frame.captured_at_unix_ms = realtime_unix_ms();
  return frame;
}

std::expected<StillFrame, StillError> no_still_frame() {
  return std::unexpected(StillError{StillErrorKind::kNoFrame});
}

runtime::OneshotReceiver<StillFrame> register_still_wait(StillLatch& latch) {
  auto [sender, receiver] = runtime::make_oneshot<StillFrame>();
  latch.add_waiter(std::move(sender));
  return std::move(receiver);
}

}  // namespace

struct StillLatch::PadRef {
  PadRef() { g_weak_ref_init(&ref, nullptr); }
  ~PadRef() { g_weak_ref_clear(&ref); }
  GWeakRef ref;
};

StillLatch::StillLatch()
    : source_pad_(std::make_unique<PadRef>()),
      capture_size_(runtime::make_watch<CaptureSize>(std::nullopt).first) {}

StillLatch::~StillLatch() = default;

runtime::WatchReceiver<CaptureSize> StillLatch::subscribe_capture_size() const {
  return capture_size_.subscribe();
}

CaptureSize StillLatch::source_pad_size() const {
  auto* pad = static_cast<GstPad*>(g_weak_ref_get(&source_pad_->ref));
  if (!pad) return std::nullopt;
  platform::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  gst_object_unref(pad);
  if (!caps) return std::nullopt;
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (!gst_video_info_from_caps(&info, caps.get())) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height)};
}

void StillLatch::add_waiter(runtime::OneshotSender<StillFrame> sender) {
  {
    std::lock_guard lock(waiters_mu_);
    waiters_.push_back(std::move(sender));
  }
  // After the append: the probe never sees the flag down while this wait is listed.
  wanted_.store(true, std::memory_order_release);
  // The screen source gives frames as the screen changes; on a still screen it is asked for one.
  auto* pad = static_cast<GstPad*>(g_weak_ref_get(&source_pad_->ref));
  if (!pad) return;
  if (GstElement* source = gst_pad_get_parent_element(pad)) {
    platform::request_screen_frame(source);
    gst_object_unref(source);
  }
  gst_object_unref(pad);
}

std::vector<runtime::OneshotSender<StillFrame>> StillLatch::take_waiters() {
  std::vector<runtime::OneshotSender<StillFrame>> taken;
  if (!wanted()) return taken;
  std::lock_guard lock(waiters_mu_);
  wanted_.store(false, std::memory_order_release);
  taken.swap(waiters_);
  return taken;
}

void StillLatch::prune_waiters() {
  std::lock_guard lock(waiters_mu_);
  std::erase_if(waiters_, [](const runtime::OneshotSender<StillFrame>& s) { return s.is_closed(); });
  if (waiters_.empty()) wanted_.store(false, std::memory_order_release);
}

bool StillLatch::publish_capture_size(std::uint32_t width, std::uint32_t height) {
  return capture_size_.send_if_modified([&](CaptureSize& stored) {
    if (stored && stored->first == width && stored->second == height) return false;
    stored = std::pair{width, height};
    return true;
  });
}

void StillLatch::set_source_pad(_GstPad* pad) {
  g_weak_ref_set(&source_pad_->ref, pad);
}

GstPadProbeReturn latch_still_frame(GstPad* pad, GstPadProbeInfo* info, gpointer latch) {
  auto waiters = latch_of(latch).take_waiters();
  if (waiters.empty()) return GST_PAD_PROBE_OK;
  auto frame = copy_still_frame(pad, info);
  // Without a frame the taken waits are dropped unanswered: they end with "no frame available".
  if (!frame) return GST_PAD_PROBE_OK;
  // Every wait taken in this pass gets the same frame; the last one takes the copy itself.
  for (std::size_t i = 0; i + 1 < waiters.size(); ++i) (void)waiters[i].send(*frame);
  (void)waiters.back().send(std::move(*frame));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn publish_capture_size(GstPad*, GstPadProbeInfo* info, gpointer latch) {
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) return GST_PAD_PROBE_OK;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstVideoInfo video_info;
  gst_video_info_init(&video_info);
  if (caps && gst_video_info_from_caps(&video_info, caps)) {
    latch_of(latch).publish_capture_size(static_cast<std::uint32_t>(video_info.width),
                                         static_cast<std::uint32_t>(video_info.height));
  }
  return GST_PAD_PROBE_OK;
}

void release_latch_reference(gpointer latch) {
  delete static_cast<std::shared_ptr<StillLatch>*>(latch);
}

std::uint64_t unix_ms_of_realtime(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 +
         static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)) / 1'000'000;
}

void install_still_latch(const std::shared_ptr<StillLatch>& latch, _GstPad* source_pad) {
  if (!source_pad) return;
  latch->set_source_pad(source_pad);
  gst_pad_add_probe(source_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, publish_capture_size,
                    new std::shared_ptr<StillLatch>(latch), release_latch_reference);
  gst_pad_add_probe(source_pad, GST_PAD_PROBE_TYPE_BUFFER, latch_still_frame,
                    new std::shared_ptr<StillLatch>(latch), release_latch_reference);
}

boost::asio::awaitable<std::expected<StillFrame, StillError>> wait_still_frame(
    std::shared_ptr<StillLatch> latch, runtime::Clock::duration timeout, runtime::Clock& clock) {
  auto receiver = register_still_wait(*latch);
  const auto deadline = clock.deadline_after(timeout);
  std::optional<std::expected<StillFrame, runtime::OneshotError>> delivered;
  {
    auto on_frame = [&delivered](std::expected<StillFrame, runtime::OneshotError> got) {
      delivered = std::move(got);
    };
    auto on_timeout = [] {};
    runtime::Select select;
    select.on(runtime::branch::recv(receiver), on_frame)
        .on(runtime::branch::deadline(clock, deadline), on_timeout);
    co_await select.run();
  }
  if (delivered && delivered->has_value()) co_return std::move(**delivered);
  // Give up this wait's receiver first, so that pruning drops its sender with the other abandoned ones.
  { auto abandoned = std::move(receiver); }
  latch->prune_waiters();
  co_return no_still_frame();
}

}  // namespace velkor::server
