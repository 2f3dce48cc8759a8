#pragma once

// Audio capture: the machine's sound output in loopback, encoded to Opus (48 kHz stereo) and
// broadcast packet by packet to the viewer connections. Optional media: every failure here disables
// audio alone. A failed or ended pipeline (the sound server restarting) is rebuilt after a growing
// pause.

#include "platform/loopback_audio.h"
#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

struct _GMainLoop;

namespace velkor::server {

// One broadcast item: one Opus packet.
struct AudioFrame {
  // The packet's bytes, shared by every subscriber's copy.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // Presentation timestamp and duration in nanoseconds; 0 when the buffer had none.
  std::uint64_t pts = 0;
  std::uint64_t duration = 0;
};

// The audio task takes no commands: no value of this type can exist.
class AudioCaptureMsg {
 public:
  AudioCaptureMsg() = delete;
};

// What the task runs on besides its channels.
struct AudioCaptureServices {
  // GStreamer state changes and their waits.
  runtime::BlockingPool& blocking;
  // The pauses before a rebuild.
  runtime::Clock& clock;
  // The source element and the watch of what plays into the output it records.
  std::shared_ptr<platform::LoopbackAudio> loopback;
};

// The audio task: plays the capture pipeline until `token` fires, then stops it and logs
// "premature exit from audio capture loop". Packets are copied and sent only while `frames` has a
// receiver, and the pipeline is paused while it has none for a moment, and while the loopback's
// playback watch says nothing plays into the default output (without a watch, or while it knows
// nothing, the pipeline plays for any receiver). A setup failure logs one error line
// beginning with "audio capture disabled:" and ends the task. Holds `main_loop` (may be null) and
// `commands_tx` (so the command channel stays open) until it ends. GStreamer must be initialised. Run it as a
// task of its own.
boost::asio::awaitable<void> start_audio_capture(runtime::BroadcastSender<AudioFrame> frames,
                                                 runtime::Sender<AudioCaptureMsg> commands_tx,
                                                 runtime::Receiver<AudioCaptureMsg> commands,
                                                 _GMainLoop* main_loop, runtime::CancellationToken token,
                                                 AudioCaptureServices services);

}  // namespace velkor::server
