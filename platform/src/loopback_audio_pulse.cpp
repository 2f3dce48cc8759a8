// Loopback audio on Linux: pulsesrc on the default sink's monitor. The monitor is looked up when
// the element connects, so a rebuilt pipeline follows a changed default sink.
#include "platform/loopback_audio.h"

#include <gst/gst.h>

namespace velkor::platform {
namespace {

constexpr const char* kPulseSourceFactory = "pulsesrc";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

class PulseLoopbackAudio final : public LoopbackAudio {
 public:
  std::expected<_GstElement*, LoopbackAudioError> make_source(const std::string& name) override {
    GstElement* source = gst_element_factory_make(kPulseSourceFactory, name.c_str());
    if (!source) {
      return common::fail(
          LoopbackAudioErrorKind::kSourceNotMade,
          std::string("failed to create ") + kPulseSourceFactory + ": no such element factory");
    }
    g_object_set(source, "device", kDefaultMonitor, "do-timestamp", TRUE, nullptr);
    return source;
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
