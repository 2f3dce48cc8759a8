#pragma once

// The audio task of the tests on a runtime of its own: its broadcast, its command channel and its
// token, and packet collection.

#include "server/audio_capture/audio_capture.h"
#include "support/capture_test_support.h"

#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"
#include "testing/pulse_tone.h"

#include <gst/gst.h>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace velkor::server::audio_test {

using testing::Tone;

// Room of the audio broadcast, as the serving side makes it.
inline constexpr std::size_t kAudioBroadcastRoom = 8;

class AudioTaskHarness {
 public:
  // On the platform's loopback source unless a test gives its own.
  explicit AudioTaskHarness(
      std::shared_ptr<platform::LoopbackAudio> loopback = platform::LoopbackAudio::create()) {
    capture_test::ensure_gstreamer();
    auto [commands_tx, commands_rx] = runtime::make_channel<AudioCaptureMsg>(4);
    // The serving side keeps a sender; nobody listens until a test subscribes.
    auto [frames, first_receiver] = runtime::make_broadcast<AudioFrame>(kAudioBroadcastRoom);
    frames_.emplace(frames);
    AudioCaptureServices services{runtime_.blocking(), clock_, std::move(loopback)};
    done_ = capture_test::start_on_strand(
        runtime_.executor(), start_audio_capture(std::move(frames), commands_tx, std::move(commands_rx),
                                                 nullptr, token_, std::move(services)));
  }
  ~AudioTaskHarness() {
    token_.cancel();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(30));
  }

  runtime::BroadcastReceiver<AudioFrame> subscribe() { return frames_->subscribe(); }
  void cancel() { token_.cancel(); }
  // True once the task has returned, within the tests' bounded wait.
  bool ended() { return done_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  runtime::Runtime runtime_{2, 2};
  runtime::SystemClock clock_;
  runtime::CancellationToken token_;
  std::optional<runtime::BroadcastSender<AudioFrame>> frames_;
  std::future<void> done_;
};

// The next `count` packets on `receiver`, or fewer when they do not come within the bounded wait.
inline std::vector<AudioFrame> collect_packets(runtime::BroadcastReceiver<AudioFrame>& receiver,
                                               std::size_t count) {
  std::vector<AudioFrame> packets;
  testing::eventually(
      [&] {
        while (packets.size() < count) {
          auto next = receiver.try_recv();
          if (next) {
            packets.push_back(std::move(*next));
          } else if (!std::holds_alternative<runtime::Lagged>(next.error())) {
            break;
          }
        }
        return packets.size() >= count;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  return packets;
}

}  // namespace velkor::server::audio_test
