#pragma once

// The audio capture pipeline: loopback source → audioconvert → audioresample → capsfilter (48 kHz
// stereo S16LE) → opusenc → appsink, with its bus read on the posting thread (nothing piles up on
// it) and its sink callback broadcasting the packets.

#include "platform/loopback_audio.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "server/audio_capture/audio_capture.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velkor::server {

// An ERROR or end of stream on the bus of the pipeline built as `generation`.
struct AudioBusFault {
  std::uint64_t generation = 0;
  std::string text;
};

// A built pipeline, not yet playing.
class AudioPipeline {
 public:
  AudioPipeline(GstElement* pipeline, GstElement* sink, std::uint64_t generation)
      : pipeline_(pipeline), sink_(sink), generation_(generation) {}
  AudioPipeline(AudioPipeline&& other) noexcept;
  AudioPipeline& operator=(AudioPipeline&&) = delete;
  AudioPipeline(const AudioPipeline&) = delete;
  // Stops the pipeline if still needed (stop it on the blocking pool first) and releases it.
  ~AudioPipeline();

  GstElement* pipeline() const { return pipeline_; }
  GstElement* sink() const { return sink_; }
  std::uint64_t generation() const { return generation_; }
  // Whether the sink has seen a sample since the callbacks were installed.
  bool produced() const { return produced_->load(std::memory_order_relaxed); }

  // Installs the new-sample callback, which sends on its own clone of `frames`. False when the sink
  // is not an application sink.
  bool install_sample_callback(const runtime::BroadcastSender<AudioFrame>& frames);

 private:
  GstElement* pipeline_;
  GstElement* sink_;
  std::uint64_t generation_;
  std::shared_ptr<std::atomic<bool>> produced_ = std::make_shared<std::atomic<bool>>(false);
};

// Builds (without starting) the pipeline; the failure text names the step that failed. ERRORs and
// end of stream on its bus go to `faults`, tagged with `generation`.
std::expected<AudioPipeline, std::string> build_audio_pipeline(platform::LoopbackAudio& loopback,
                                                               std::uint64_t generation,
                                                               const runtime::Sender<AudioBusFault>& faults);

// The new-sample callback of the sink.
GstFlowReturn on_audio_sample(GstElement* sink, runtime::BroadcastSender<AudioFrame>& frames);

}  // namespace velkor::server
