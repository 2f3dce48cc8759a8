// Loopback audio on Linux: pulsesrc on the default sink's monitor. The monitor is looked up when
// the element connects, so a rebuilt pipeline follows a changed default sink.
#include "platform/loopback_audio.h"

#include <gst/gst.h>

#include <utility>

namespace velkor::platform {
namespace {

constexpr const char* kPulseSourceFactory = "pulsesrc";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// One read per Opus frame (20 ms) instead of pulsesrc's default two: each read wakes the source and
// the client library's main loop, which, not the encoding, is most of what capture costs.
constexpr gint64 kReadMicroseconds = 20'000;

class PulseLoopbackAudio final : public LoopbackAudio {
 public:
  std::expected<_GstElement*, LoopbackAudioError> make_source(const std::string& name) override {
    GstElement* source = gst_element_factory_make(kPulseSourceFactory, name.c_str());
    if (!source) {
      return common::fail(
          LoopbackAudioErrorKind::kSourceNotMade,
          std::string("failed to create ") + kPulseSourceFactory + ": no such element factory");
    }
    g_object_set(source, "device", kDefaultMonitor, "do-timestamp", TRUE, "latency-time", kReadMicroseconds,
                 nullptr);
    return source;
  }

  std::unique_ptr<PlaybackWatch> watch_playback(PlaybackWatch::OnChange on_change) override {
    return PlaybackWatch::create(std::move(on_change));
  }
};

}  // namespace

std::string_view kind_text(LoopbackAudioErrorKind) {
  return "";
}

std::shared_ptr<LoopbackAudio> LoopbackAudio::create() {
  return std::make_shared<PulseLoopbackAudio>();
}

}  // namespace velkor::platform
