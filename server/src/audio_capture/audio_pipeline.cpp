/*
 * Builds the GStreamer chain that turns loopback audio into Opus packets and carries those packets
 * and the chain's faults out to the capture task. A built pipeline comes back stopped; the caller
 * sets it playing and then installs the sample callback, after which GStreamer's threads broadcast
 * each packet as an AudioFrame. Errors and end of stream leave through the bus handler, tagged
 * with the pipeline's generation, so the task can ignore those of a pipeline it has replaced. Both
 * callbacks own heap contexts that GStreamer frees through their destroy functions.
 */
#include "audio_capture/audio_pipeline.h"

#include "common/log.h"
#include "media_clock/shared_media_clock.h"

#include <gst/app/gstappsink.h>

#include <utility>

namespace velkor::server {

namespace {

constexpr std::string_view kAudioPipelineTarget = "velkor_server::audio_capture";
// Opus at 128 kbit/s, for music as well as speech.
constexpr gint kOpusBitrate = 128'000;
// The encoder's input format: with 16-bit samples, 48,000 x 2 channels x 2 bytes is 192,000
// bytes/s, or 1,536 kbit/s, which Opus brings down to 128.
constexpr gint kAudioRate = 48'000;
constexpr gint kAudioChannels = 2;

struct AudioSinkContext {
  runtime::BroadcastSender<AudioFrame> frames;
  std::shared_ptr<std::atomic<bool>> produced;
};

struct AudioBusContext {
  std::uint64_t generation;
  runtime::Sender<AudioBusFault> faults;
};

GstFlowReturn audio_sample_ready(GstAppSink* sink, gpointer user_data) {
  auto* context = static_cast<AudioSinkContext*>(user_data);
  // Set even when nobody receives, since it records that the pipeline works; the capture task then
  // returns to its shortest rebuild delay. Relaxed order is enough because no other data is
  // published through the flag.
  context->produced->store(true, std::memory_order_relaxed);
  return on_audio_sample(GST_ELEMENT(sink), context->frames);
}

// Runs on the thread that posts. Every message is dropped here: nobody pops this bus, so nothing
// may stay on it.
GstBusSyncReply audio_bus_message(GstBus*, GstMessage* message, gpointer user_data) {
  auto* context = static_cast<AudioBusContext*>(user_data);
  std::string text;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // Copied into `text` before the GError that owns the message is cleared.
    text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    text = "end of stream";
  } else {
    return GST_BUS_DROP;
  }
  // A full channel already holds a fault for the task to act on.
  (void)context->faults.try_send(AudioBusFault{context->generation, std::move(text)});
  return GST_BUS_DROP;
}

GstElement* make_named(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

}  // namespace

// Nulling the source's pointers leaves one owner, so the moved-from destructor returns early. The
// flag stays shared with the sink's context, which must keep reaching it after a move.
AudioPipeline::AudioPipeline(AudioPipeline&& other) noexcept
    : pipeline_(std::exchange(other.pipeline_, nullptr)),
      sink_(std::exchange(other.sink_, nullptr)),
      generation_(other.generation_),
      produced_(other.produced_) {}

AudioPipeline::~AudioPipeline() {
  if (!pipeline_) return;
  // An element must be in the NULL state before its last reference goes. Removing the bus handler
  // afterwards also frees its context, and with it that context's fault sender.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (GstBus* bus = gst_element_get_bus(pipeline_)) {
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  gst_object_unref(pipeline_);
}

bool AudioPipeline::install_sample_callback(const runtime::BroadcastSender<AudioFrame>& frames) {
  if (!GST_IS_APP_SINK(sink_)) return false;
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = audio_sample_ready;
  // The context holds its own sender and a share of the flag, so the callback never points into
  // this object, which may be moved.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, new AudioSinkContext{frames, produced_},
                             [](gpointer context) { delete static_cast<AudioSinkContext*>(context); });
  return true;
}

std::expected<AudioPipeline, std::string> build_audio_pipeline(platform::LoopbackAudio& loopback,
                                                               std::uint64_t generation,
                                                               const runtime::Sender<AudioBusFault>& faults) {
  constexpr std::string_view kNoFactory = "no such element factory";
  GstElement* pipeline = gst_pipeline_new(nullptr);
  // From here the pipeline owns every element added to it; `loose` holds those not added yet.
  std::vector<GstElement*> loose;
  // Every early return below goes through here. Elements not yet in the pipeline still have a
  // floating reference, so it is sunk first and then dropped; those already added go with the
  // pipeline.
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    for (auto* element : loose) gst_object_unref(gst_object_ref_sink(element));
    gst_object_unref(pipeline);
    return std::unexpected(std::move(text));
  };
  auto source = loopback.make_source("audio_source");
  if (!source) return fail(source.error().text());
  loose.push_back(*source);
  struct Step {
    const char* factory;
    const char* name;
  };
  const Step steps[] = {{"audioconvert", "audio_convert"},
                        {"audioresample", "audio_resample"},
                        {"capsfilter", "audio_caps"},
                        {"opusenc", "audio_opus_encoder"},
                        {"appsink", "audio_sink"}};
  for (const auto& step : steps) {
    GstElement* element = make_named(step.factory, step.name);
    if (!element)
      return fail("unable to make " + std::string(step.factory) + " element: " + std::string(kNoFactory));
    loose.push_back(element);
  }
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kAudioRate, "channels", G_TYPE_INT,
                                      kAudioChannels, "format", G_TYPE_STRING, "S16LE", "layout",
                                      G_TYPE_STRING, "interleaved", nullptr);
  // The source sits at index 0 and the steps follow in order, so 3 is the capsfilter, 4 the
  // encoder and 5 the appsink. A change to `steps` shifts these indices.
  g_object_set(loose[3], "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(loose[4], "bitrate", kOpusBitrate, nullptr);
  gst_util_set_object_arg(G_OBJECT(loose[4]), "audio-type", "generic");
  // Packets are handed over as they arrive instead of waiting for the clock, and a full sink drops
  // its old packet rather than blocking the encoder.
  g_object_set(loose[5], "sync", FALSE, "max-buffers", guint{1}, "drop", TRUE, "emit-signals", FALSE,
               "max-lateness", gint64{0}, nullptr);

  GstElement* sink = loose[5];
  // Adding empties `loose`, so linking needs this copy of the order.
  const auto elements = loose;
  while (!loose.empty()) {
    // A refused element is the bin's to release, as an accepted one would be.
    GstElement* element = loose.front();
    // Taken out before the add, so that `fail` cannot release an element the bin has already dealt
    // with.
    loose.erase(loose.begin());
    if (!gst_bin_add(GST_BIN(pipeline), element)) {
      return fail("unable to add elements to audio pipeline: " + std::string(GST_ELEMENT_NAME(element)));
    }
  }
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (!gst_element_link(elements[i], elements[i + 1])) {
      return fail("unable to link audio pipeline: " + std::string(GST_ELEMENT_NAME(elements[i])) + " to " +
                  GST_ELEMENT_NAME(elements[i + 1]));
    }
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  // Installed before the pipeline first changes state, so an error posted during a failed start is
  // queued for the task to report as the reason.
  gst_bus_set_sync_handler(bus, audio_bus_message, new AudioBusContext{generation, faults},
                           [](gpointer context) { delete static_cast<AudioBusContext*>(context); });
  gst_object_unref(bus);
  use_shared_media_clock(pipeline);
  return AudioPipeline(pipeline, sink, generation);
}

GstFlowReturn on_audio_sample(GstElement* sink, runtime::BroadcastSender<AudioFrame>& frames) {
  auto log = common::logger(kAudioPipelineTarget);
  // Nobody listens: the sample stays in the sink, which keeps only the newest.
  if (frames.receiver_count() == 0) return GST_FLOW_OK;
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) {
    log->error("error pulling sample from appsink: {}", "no sample (end of stream or flushing)");
    return GST_FLOW_EOS;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) {
    gst_sample_unref(sample);
    log->error("error pulling sample buffer");
    return GST_FLOW_ERROR;
  }
  AudioFrame frame;
  const auto pts = sample_running_time(sample, GST_BUFFER_PTS(buffer));
  // A missing time becomes 0, because GStreamer's "none" value is the largest 64-bit number and
  // would read as a huge timestamp.
  frame.pts = GST_CLOCK_TIME_IS_VALID(pts) ? pts : 0;
  frame.duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    log->error("error mapping readable buffer: {}", "the buffer cannot be mapped for reading");
    return GST_FLOW_ERROR;
  }
  // The bytes are copied because the mapping ends below; receivers then share this one immutable
  // copy.
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  // The last receiver may have left since the count above.
  if (!frames.send(std::move(frame)))
    log->error("error while broadcasting audio capture {}", "channel closed");
  return GST_FLOW_OK;
}

}  // namespace velkor::server
