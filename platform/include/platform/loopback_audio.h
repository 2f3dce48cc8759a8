#pragma once

// Loopback audio: what this machine plays, as the source element of the audio capture pipeline.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct _GstElement;

namespace velkor::platform {

// Loopback audio fails in one way: its source element cannot be made ("failed to create pulsesrc: no
// such element factory").
enum class LoopbackAudioErrorKind { kSourceNotMade };
std::string_view kind_text(LoopbackAudioErrorKind kind);
using LoopbackAudioError = common::Error<LoopbackAudioErrorKind>;

// Makes the source element that records the default output device. GStreamer must be initialised;
// make_source may be called from any thread.
class LoopbackAudio {
 public:
  virtual ~LoopbackAudio() = default;

  // A new element named `name` (a floating reference, for a bin to take), putting out the default
  // output's sound with timestamps from the pipeline clock; the reason when it cannot be made.
  virtual std::expected<_GstElement*, LoopbackAudioError> make_source(const std::string& name) = 0;

  // The loopback source of this platform.
  static std::shared_ptr<LoopbackAudio> create();
};

}  // namespace velkor::platform
