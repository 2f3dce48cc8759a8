#include "desktop_capture/video_pipeline.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "common/log.h"
#include "desktop_capture/encoder_control.h"
#include "desktop_capture/pipeline_state.h"
#include "media_clock/shared_media_clock.h"
#include "server/desktop_capture/latency_stamp.h"
#include "server/still_capture/still_latch.h"
#include "server_log.h"

namespace velkor::server {
namespace {

// Conversion and scaling each get this many threads: one 1080p frame per thread is too slow at 30/s.
constexpr guint kConvertThreads = 4;
// The queue before the encoder and the application sink each hold this many buffers and drop the
// oldest: a slow encoder loses frames instead of adding delay.
constexpr guint kQueuedBuffers = 2;

std::expected<ElementPtr, std::string> make_element(const char* factory, const char* name,
                                                    std::string_view failure) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element)
    return std::unexpected(fmt::format("{}: no element could be made from factory {}", failure, factory));
  return ElementPtr(GST_ELEMENT(gst_object_ref_sink(element)));
}

// Reports ERROR and end-of-stream to the capture task and drops every message: nobody pops this bus,
// so a message left on it would only pile up.
struct BusWatch {
  runtime::Sender<PipelineFault> faults;
  std::uint64_t generation;
};

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto* watch = static_cast<BusWatch*>(data);
  std::string text;
  const bool display_gone = platform::is_display_gone(message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    text = fmt::format("error from {}: {}", message->src ? GST_OBJECT_NAME(message->src) : "pipeline",
                       error ? error->message : "unknown error");
    desktop_capture_log()->error("video pipeline {}", text);
    if (error) g_error_free(error);
    g_free(debug);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    text = "end of stream";
    desktop_capture_log()->error("video pipeline reached its end of stream");
  } else {
    return GST_BUS_DROP;
  }
  // One pending report is enough to rebuild; a full channel means one is already waiting.
  (void)watch->faults.try_send(PipelineFault{watch->generation, std::move(text), display_gone});
  return GST_BUS_DROP;
}

void delete_bus_watch(gpointer data) {
  delete static_cast<BusWatch*>(data);
}

void delete_frame_sender(gpointer data) {
  delete static_cast<runtime::BroadcastSender<EncodedFrame>*>(data);
}

std::uint64_t clock_time_or(GstClockTime time, std::uint64_t fallback) {
  return GST_CLOCK_TIME_IS_VALID(time) ? static_cast<std::uint64_t>(time) : fallback;
}

}  // namespace

VideoPipeline::~VideoPipeline() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

platform::ScreenRect capture_rect(const desktop::CaptureGeometry& geometry) {
  return platform::ScreenRect{.left = geometry.monitor_left,
                              .top = geometry.monitor_top,
                              .width = geometry.monitor_width,
                              .height = geometry.monitor_height};
}

CapsPtr make_build_raw_caps(std::string_view format, std::uint32_t rate,
                            const desktop::CaptureGeometry& geometry) {
  const std::string format_text(format);
  GstCaps* caps = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, format_text.c_str(), "framerate", GST_TYPE_FRACTION,
      static_cast<gint>(std::min<std::uint32_t>(rate, std::numeric_limits<gint>::max())), 1, nullptr);
  if (geometry.scale > 1.0) {
    gst_caps_set_simple(caps, "width", G_TYPE_INT, geometry.capture_width, "height", G_TYPE_INT,
                        geometry.capture_height, nullptr);
  }
  return CapsPtr(caps);
}

namespace {

// The elements of one build, in the pipeline's order, and the encoder kind they were made for.
struct ChainElements {
  ElementPtr source;
  ElementPtr gate;
  ElementPtr changes_convert;
  ElementPtr convert;
  ElementPtr scale;
  ElementPtr raw_filter;
  ElementPtr queue;
  ElementPtr encoder;
  ElementPtr parser;
  ElementPtr encoded_filter;
  ElementPtr sink;
  const EncoderKind* kind = nullptr;
  bool openh264 = false;

  std::array<GstElement*, 11> in_order() const {
    return {source.get(),     gate.get(),  changes_convert.get(), convert.get(), scale.get(),
            raw_filter.get(), queue.get(), encoder.get(),         parser.get(),  encoded_filter.get(),
            sink.get()};
  }
};

// From the screen to the scaler: what every encoder is fed through.
std::expected<void, std::string> make_raw_elements(const VideoPipelineSpec& spec, ChainElements& chain) {
  auto source = spec.screen->make_element(kSourceName, capture_rect(spec.geometry));
  if (!source) return std::unexpected(std::string("unable to make video_source element"));
  chain.source = ElementPtr(GST_ELEMENT(gst_object_ref_sink(*source)));

  auto gate = make_element("valve", "viewer_gate", "unable to make valve");
  if (!gate) return std::unexpected(gate.error());
  chain.gate = std::move(*gate);
  g_object_set(chain.gate.get(), "drop", spec.gate_closed ? TRUE : FALSE, nullptr);
  // The closed gate still lets the stream's caps through, so the converters and the encoder are set
  // up while nobody watches instead of on the first viewer's way to its first frame.
  gst_util_set_object_arg(G_OBJECT(chain.gate.get()), "drop-mode", "forward-sticky-events");

  // The screen's own converter does the encoders' formats, redoing only what changed on the screen;
  // the generic one after it takes any other format (and passes the screen's through).
  auto screen_convert = spec.screen->make_converter("screen_convert");
  if (!screen_convert) return std::unexpected(std::string("unable to make screen_convert element"));
  chain.changes_convert = ElementPtr(GST_ELEMENT(gst_object_ref_sink(*screen_convert)));

  auto convert = make_element("videoconvert", "video_convert", "unable to make videoconvert");
  if (!convert) return std::unexpected(convert.error());
  chain.convert = std::move(*convert);
  g_object_set(chain.convert.get(), "n-threads", kConvertThreads, nullptr);

  auto scale = make_element("videoscale", "video_scale", "unable to make videoscale");
  if (!scale) return std::unexpected(scale.error());
  chain.scale = std::move(*scale);
  gst_util_set_object_arg(G_OBJECT(chain.scale.get()), "method", "catrom");
  g_object_set(chain.scale.get(), "n-threads", kConvertThreads, nullptr);
  return {};
}

// From the raw caps filter to the application sink: the elements of the configured encoder.
std::expected<void, std::string> make_encoding_elements(const VideoPipelineSpec& spec, ChainElements& chain) {
  const EncoderKind* kind = encoder_kind(spec.conf);
  auto raw_filter = make_element("capsfilter", "video_capsfilter", "unable to make capsfilter");
  if (!raw_filter) return std::unexpected(raw_filter.error());
  chain.raw_filter = std::move(*raw_filter);
  if (!kind) return std::unexpected(std::string("encoder preset is not present"));
  chain.kind = kind;
  const CapsPtr raw_caps = make_build_raw_caps(kind->raw_format, spec.frame_rate, spec.geometry);
  g_object_set(chain.raw_filter.get(), "caps", raw_caps.get(), nullptr);

  auto queue = make_element("queue", "video_queue", "unable to make queue");
  if (!queue) return std::unexpected(queue.error());
  chain.queue = std::move(*queue);
  g_object_set(chain.queue.get(), "max-size-buffers", kQueuedBuffers, "max-size-time",
               static_cast<guint64>(0), "max-size-bytes", 0U, nullptr);
  gst_util_set_object_arg(G_OBJECT(chain.queue.get()), "leaky", "downstream");

  auto encoder = make_encoder_element(spec.conf, spec.conf.bitrate());
  if (!encoder) return std::unexpected(encoder.error().text());
  chain.encoder = std::move(*encoder);
  auto parser = make_parser_element(kind->codec);
  if (!parser) return std::unexpected(parser.error().text());
  chain.parser = std::move(*parser);

  chain.openh264 = kind->factory == kOpenh264Factory;
  auto encoded_filter = make_element("capsfilter", "video_capsfilter2", "unable to make capsfilter 2");
  if (!encoded_filter) return std::unexpected(encoded_filter.error());
  chain.encoded_filter = std::move(*encoded_filter);
  const CapsPtr encoded_caps = make_encoded_caps(kind->codec, spec.frame_rate, chain.openh264);
  g_object_set(chain.encoded_filter.get(), "caps", encoded_caps.get(), nullptr);

  auto sink = make_element("appsink", "video_sink", "unable to make appsink");
  if (!sink) return std::unexpected(sink.error());
  chain.sink = std::move(*sink);
  g_object_set(chain.sink.get(), "sync", FALSE, "max-buffers", kQueuedBuffers, "drop", TRUE, "emit-signals",
               FALSE, "async", FALSE, nullptr);
  return {};
}

std::expected<void, std::string> add_and_link(GstElement* pipeline,
                                              const std::array<GstElement*, 11>& chain) {
  for (GstElement* element : chain) {
    if (!gst_bin_add(GST_BIN(pipeline), element)) {
      return std::unexpected(
          fmt::format("unable to add_many to video pipeline: could not add {}", GST_OBJECT_NAME(element)));
    }
  }
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      return std::unexpected(fmt::format("unable to link video pipeline: failed to link {} to {}",
                                         GST_OBJECT_NAME(chain[i]), GST_OBJECT_NAME(chain[i + 1])));
    }
  }
  return {};
}

// The latency stamp and the caller's hook on the queue's pad, the still latch on the source's.
void install_pad_probes(const VideoPipelineSpec& spec, const ChainElements& chain) {
  if (GstPad* pad = gst_element_get_static_pad(chain.queue.get(), "src")) {
    // Read from the environment at every build, so every caller of capture gets it.
    install_latency_stamp(pad);
    if (spec.queue_pad_hook) spec.queue_pad_hook(pad);
    gst_object_unref(pad);
  }
  if (spec.latch) {
    if (GstPad* pad = gst_element_get_static_pad(chain.source.get(), "src")) {
      install_still_latch(spec.latch, pad);
      gst_object_unref(pad);
    }
  }
}

// Encoded frames go to the broadcast, bus failures to the capture task.
void connect_sink_and_bus(const VideoPipelineSpec& spec, GstElement* sink, GstElement* pipeline) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = pull_encoded_frame;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                             new runtime::BroadcastSender<EncodedFrame>(*spec.frames), delete_frame_sender);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, on_bus_message, new BusWatch{*spec.faults, spec.generation},
                           delete_bus_watch);
  gst_object_unref(bus);
}

}  // namespace

std::expected<std::unique_ptr<VideoPipeline>, std::string> start_video_pipeline(
    const VideoPipelineSpec& spec) {
  ChainElements chain;
  if (auto made = make_raw_elements(spec, chain); !made) return std::unexpected(std::move(made.error()));
  if (auto made = make_encoding_elements(spec, chain); !made) return std::unexpected(std::move(made.error()));

  auto pipeline =
      std::make_unique<VideoPipeline>(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  if (auto built = add_and_link(pipeline->get(), chain.in_order()); !built) {
    return std::unexpected(std::move(built.error()));
  }
  install_pad_probes(spec, chain);
  connect_sink_and_bus(spec, chain.sink.get(), pipeline->get());

  use_shared_media_clock(pipeline->get());
  if (auto started = change_state(pipeline->get(), GST_STATE_PLAYING); !started) {
    return std::unexpected(
        fmt::format("failed to set pipeline state with {}: {}", chain.kind->factory, started.error()));
  }
  record_active_encoder(chain.kind->codec, chain.openh264, chain.kind->default_frame_rate,
                        chain.kind->factory);
  return pipeline;
}

GstFlowReturn pull_encoded_frame(GstAppSink* sink, gpointer data) {
  auto* frames = static_cast<runtime::BroadcastSender<EncodedFrame>*>(data);
  const std::size_t receivers = frames->receiver_count();
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (receivers == 0) {
    // Nobody watches: the sample is let go without a copy.
    if (sample) gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  if (!sample) {
    desktop_capture_log()->error("error pulling sample from appsink: {}",
                                 "the sink is flushing or at its end of stream");
    return GST_FLOW_EOS;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) {
    desktop_capture_log()->error("error pulling sample buffer");
    gst_sample_unref(sample);
    return GST_FLOW_ERROR;
  }
  EncodedFrame frame;
  if (const auto pts = sample_running_time(sample, GST_BUFFER_PTS(buffer)); GST_CLOCK_TIME_IS_VALID(pts)) {
    frame.pts = pts;
  } else {
    desktop_capture_log()->warn("Video frame missing PTS timestamp, defaulting to 0");
  }
  frame.dts = clock_time_or(sample_running_time(sample, GST_BUFFER_DTS(buffer)), frame.pts);
  frame.duration = clock_time_or(GST_BUFFER_DURATION(buffer), 0);
  frame.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    desktop_capture_log()->error("error mapping readable buffer: {}", "the buffer cannot be read");
    gst_sample_unref(sample);
    return GST_FLOW_ERROR;
  }
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  if (auto sent = frames->send(std::move(frame)); !sent) {
    desktop_capture_log()->error("Failed to broadcast video frame: {}", "no receiver");
  }
  return GST_FLOW_OK;
}

}  // namespace velkor::server
