#pragma once
// A live encoder for the connection tests: a GStreamer pipeline ending in an appsink named "units"
// (H.264 access units in byte-stream form), on the shared media clock, whose units are published as
// desktop capture publishes its frames until the feed is destroyed. An encoder element named
// "encoder" takes bitrate changes as desktop capture's encoder does.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_clock/shared_media_clock.h"
#include "runtime/broadcast.h"
#include "server/desktop_capture/desktop_capture.h"

namespace velkor::server::connection_test {

// A 320x240 ball at 30 fps: little to send.
inline constexpr const char* kSmallBallFeed =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
    "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
    "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=units sync=false";

class LiveEncoderFeed {
 public:
  LiveEncoderFeed(runtime::BroadcastSender<EncodedFrame> frames, const std::string& description)
      : frames_(std::move(frames)) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (!pipeline_) {
      ADD_FAILURE() << "cannot build the encoder: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    use_shared_media_clock(pipeline_);
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "units");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    pump_ = std::thread([this] { publish_until_stopped(); });
  }
  LiveEncoderFeed(const LiveEncoderFeed&) = delete;
  LiveEncoderFeed& operator=(const LiveEncoderFeed&) = delete;
  ~LiveEncoderFeed() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // Sets the "encoder" element's bitrate (kbit/s), as a Bitrate command does.
  void set_bitrate_kbps(std::uint32_t kbps) {
    if (!pipeline_) return;
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder");
    if (!encoder) return;
    g_object_set(encoder, "bitrate", static_cast<guint>(kbps), nullptr);
    gst_object_unref(encoder);
  }

 private:
  void publish_until_stopped() {
    while (!stop_.load()) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
      if (!sample) continue;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        EncodedFrame frame;
        frame.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
        // Frames carry running time; x264enc's timestamps carry an offset that only its segment takes off.
        frame.pts = running_time(sample, GST_BUFFER_PTS(buffer));
        frame.dts =
            GST_BUFFER_DTS_IS_VALID(buffer) ? running_time(sample, GST_BUFFER_DTS(buffer)) : frame.pts;
        frame.duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        frame.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_buffer_unmap(buffer, &map);
        (void)frames_.send(std::move(frame));
      }
      gst_sample_unref(sample);
    }
  }

  static std::uint64_t running_time(GstSample* sample, GstClockTime time) {
    const GstClockTime running = sample_running_time(sample, time);
    return GST_CLOCK_TIME_IS_VALID(running) ? running : 0;
  }

  runtime::BroadcastSender<EncodedFrame> frames_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace velkor::server::connection_test
