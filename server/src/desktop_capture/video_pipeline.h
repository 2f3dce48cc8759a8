#pragma once

// The capture pipeline of one encoder:
//   video_source → viewer_gate → screen_convert → video_convert → video_scale → video_capsfilter →
//   video_queue → video_encoder → video_parser → video_capsfilter2 → video_sink
// with the still latch on the source's pad, the latency stamp (when VELKOR_LATENCY_STAMP is present)
// and then the caller's hook on the queue's pad, the application sink handing encoded frames to the
// broadcast and the bus reporting failures to the capture task.

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "desktop/capture_geometry.h"
#include "platform/screen_source.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/desktop_capture/encoder_elements.h"

struct _GstAppSink;

namespace velkor::server {

// An ERROR or end-of-stream the pipeline of one build posted on its bus.
struct PipelineFault {
  std::uint64_t generation = 0;
  std::string text;
  // The screen source's own word that the display is gone: a new build would meet the same.
  bool display_gone = false;
};

// What one build is made from.
struct VideoPipelineSpec {
  EncoderConf conf;
  std::uint32_t frame_rate = 0;
  desktop::CaptureGeometry geometry;
  bool gate_closed = true;
  std::shared_ptr<StillLatch> latch;
  QueuePadHook queue_pad_hook;
  platform::ScreenSource* screen = nullptr;
  runtime::BroadcastSender<EncodedFrame>* frames = nullptr;
  // Where bus failures go, tagged with `generation` so that a later build ignores an earlier one's.
  runtime::Sender<PipelineFault>* faults = nullptr;
  std::uint64_t generation = 0;
};

// A started pipeline; stopped (NULL) and released with the object.
class VideoPipeline {
 public:
  explicit VideoPipeline(GstElement* pipeline) : pipeline_(pipeline) {}
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;
  ~VideoPipeline();

  GstElement* get() const { return pipeline_; }

 private:
  GstElement* pipeline_;
};

// The rectangle of the desktop a geometry captures.
platform::ScreenRect capture_rect(const desktop::CaptureGeometry& geometry);

// The raw caps of a build: `format` at rate/1, and the capture size only when the monitor is scaled
// down (otherwise the scaler passes the native size).
CapsPtr make_build_raw_caps(std::string_view format, std::uint32_t rate,
                            const desktop::CaptureGeometry& geometry);

// Builds and starts the pipeline; on failure everything made for it is released and the text says
// which step failed.
std::expected<std::unique_ptr<VideoPipeline>, std::string> start_video_pipeline(
    const VideoPipelineSpec& spec);

// The application sink's new-sample callback: copies each encoded frame once into the broadcast,
// and only while someone receives it.
GstFlowReturn pull_encoded_frame(_GstAppSink* sink, gpointer frames);

}  // namespace velkor::server
