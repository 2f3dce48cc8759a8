#pragma once

// Loopback audio: what this machine plays, as the source element of the audio capture pipeline.

#include <expected>
#include <functional>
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

// What plays into the default output, as a playback watch last knew it.
enum class OutputActivity {
  // No answer from the sound server: not reached yet, or its connection failed or dropped.
  kUnknown,
  // No stream plays into the default output: its loopback records silence.
  kSilent,
  // At least one stream plays into it (an uncorked stream on the default output).
  kPlaying,
};

// Watches, on the sound server's own events (no polling), whether anything plays into the default
// output. It reports from a thread of its own from creation until its destructor returns; destroy it
// on any other thread.
class PlaybackWatch {
 public:
  using OnChange = std::function<void(OutputActivity)>;
  virtual ~PlaybackWatch() = default;

  // Calls `on_change` on the watch's thread, one call at a time, with each new activity: the first
  // once the sound server answers, kUnknown when its connection fails or drops (a new one is tried
  // after a growing pause). Nullptr when the watch cannot be made.
  static std::unique_ptr<PlaybackWatch> create(OnChange on_change);
};

// Makes the source element that records the default output device. GStreamer must be initialised;
// make_source may be called from any thread.
class LoopbackAudio {
 public:
  virtual ~LoopbackAudio() = default;

  // A new element named `name` (a floating reference, for a bin to take), putting out the default
  // output's sound with timestamps from the pipeline clock; the reason when it cannot be made.
  virtual std::expected<_GstElement*, LoopbackAudioError> make_source(const std::string& name) = 0;

  // A watch of what plays into the output the source records (see PlaybackWatch); nullptr when
  // this platform has none or it cannot be made.
  virtual std::unique_ptr<PlaybackWatch> watch_playback(PlaybackWatch::OnChange on_change) = 0;

  // The loopback source of this platform.
  static std::shared_ptr<LoopbackAudio> create();
};

}  // namespace velkor::platform
