#pragma once

// Loopback audio: what this machine plays, as the source element of the audio capture pipeline.

#include <expected>
#include <memory>
#include <string>

struct _GstElement;

namespace velkor::platform {

// Makes the source element that records the default output device. GStreamer must be initialised;
// make_source may be called from any thread.
class LoopbackAudio {
 public:
  virtual ~LoopbackAudio() = default;

  // A new element named `name` (a floating reference, for a bin to take), putting out the default
  // output's sound with timestamps from the pipeline clock; the reason when it cannot be made.
  virtual std::expected<_GstElement*, std::string> make_source(const std::string& name) = 0;

  // The loopback source of this platform.
  static std::shared_ptr<LoopbackAudio> create();
};

}  // namespace velkor::platform
