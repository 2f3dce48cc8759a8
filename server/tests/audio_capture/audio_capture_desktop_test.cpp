// Audio capture against real sound servers: Opus packets of a tone while subscribed, a pipeline
// paused while nobody is or while nothing plays, and packets again after the sound server restarts.

#include "audio_capture/audio_task_harness.h"

#include "common/log.h"
#include "testing/pulse_server.h"
#include "testing/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>

namespace velkor::server {
namespace {

constexpr std::string_view kAudioTestTarget = "velkor_server::audio_capture";
// Opus frames of 20 ms: 50 packets a second of stream time.
constexpr std::uint64_t kOpusFrameNs = 20'000'000;
constexpr std::size_t kTonePackets = 100;
// A capture that records puts out a packet every 20 ms: this long without one means it rests.
constexpr std::chrono::milliseconds kQuiet{500};
// Opus spends a few bytes on a frame of silence and hundreds on one of the tone.
constexpr std::size_t kSoundPacketBytes = 40;

// Packets of a 48 kHz stereo Opus stream carrying the tone: consecutive in stream time, each 20 ms
// long (50 a second) but a stream's first, which the encoder's look-ahead shortens, and much larger
// than the few bytes Opus spends on silence.
void expect_tone_packets(const std::vector<AudioFrame>& packets, std::size_t count) {
  ASSERT_EQ(packets.size(), count);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    bytes += packets[i].data->size();
    if (i == 0) continue;
    EXPECT_EQ(packets[i].duration, kOpusFrameNs) << i;
    EXPECT_EQ(packets[i].pts - packets[i - 1].pts, packets[i - 1].duration) << i;
  }
  EXPECT_GT(bytes / packets.size(), 40u);
}

// `count` packets in a row of one stream. A receiver that comes while the capture is paused gets the
// moment it plays again first (packets held from before the pause, then a gap): no steady stream yet.
std::vector<AudioFrame> steady_packets(runtime::BroadcastReceiver<AudioFrame>& receiver, std::size_t count) {
  std::vector<AudioFrame> run;
  for (int attempt = 0; attempt < 10 && run.size() < count; ++attempt) {
    for (auto& packet : audio_test::collect_packets(receiver, count - run.size())) {
      if (!run.empty() && packet.pts != run.back().pts + run.back().duration) run.clear();
      run.push_back(std::move(packet));
    }
  }
  return run;
}

// Whether `receiver` goes quiet (no packet for kQuiet) within the tests' bounded wait; what comes
// meanwhile is dropped.
bool goes_quiet(runtime::BroadcastReceiver<AudioFrame>& receiver) {
  auto last = std::chrono::steady_clock::now();
  return testing::eventually(
      [&] {
        for (auto next = receiver.try_recv(); next || std::holds_alternative<runtime::Lagged>(next.error());
             next = receiver.try_recv()) {
          last = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - last >= kQuiet;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
}

// The platform's loopback source with a playback watch the test drives, or with none.
class DrivenLoopback final : public platform::LoopbackAudio {
 public:
  explicit DrivenLoopback(bool with_watch) : with_watch_(with_watch) {}

  std::expected<_GstElement*, platform::LoopbackAudioError> make_source(const std::string& name) override {
    return real_->make_source(name);
  }
  std::unique_ptr<platform::PlaybackWatch> watch_playback(
      platform::PlaybackWatch::OnChange on_change) override {
    if (!with_watch_) return nullptr;
    std::lock_guard lock(mu_);
    on_change_ = std::move(on_change);
    return std::make_unique<Watch>();
  }
  // What the watch reports, as the sound server's thread would.
  void report(platform::OutputActivity activity) {
    std::lock_guard lock(mu_);
    if (on_change_) on_change_(activity);
  }
  bool watched() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(on_change_);
  }

 private:
  struct Watch final : platform::PlaybackWatch {};
  const bool with_watch_;
  std::shared_ptr<platform::LoopbackAudio> real_ = platform::LoopbackAudio::create();
  std::mutex mu_;
  platform::PlaybackWatch::OnChange on_change_;
};

TEST(AudioCaptureDesktop, a_tone_gives_opus_packets_of_20_ms_while_subscribed) {
  common::LogCapture logs;
  audio_test::AudioTaskHarness task;
  audio_test::Tone tone;
  auto receiver = task.subscribe();
  expect_tone_packets(steady_packets(receiver, kTonePackets), kTonePackets);
  task.cancel();
  ASSERT_TRUE(task.ended());
  EXPECT_TRUE(logs.contains("premature exit from audio capture loop", kAudioTestTarget));
  EXPECT_EQ(capture_test::lines_starting_with(logs, kAudioTestTarget, "audio capture disabled:"), 0u);
}

// Nobody receiving: the pipeline is paused (no recording for nobody); the first receiver plays it
// again and gets the tone, and the last one leaving pauses it anew.
TEST(AudioCaptureDesktop, capture_pauses_while_nobody_receives_and_plays_for_a_receiver) {
  common::LogCapture logs;
  audio_test::AudioTaskHarness task;
  audio_test::Tone tone;
  const auto paused = [&] {
    return capture_test::lines_starting_with(logs, kAudioTestTarget, "no audio receiver: capture paused");
  };
  ASSERT_TRUE(testing::eventually([&] { return paused() == 1; }));
  {
    auto receiver = task.subscribe();
    expect_tone_packets(steady_packets(receiver, 25), 25);
    EXPECT_TRUE(logs.contains("audio receiver connected: capture resumed", kAudioTestTarget));
  }
  ASSERT_TRUE(testing::eventually([&] { return paused() == 2; }));
  EXPECT_EQ(capture_test::lines_starting_with(logs, kAudioTestTarget, "audio pipeline stopped:"), 0u);
}

// A receiver while nothing plays gets nothing; a stream into the default sink plays the capture
// again (its first sound is timed, for the record), and a corked or ended stream pauses it anew.
TEST(AudioCaptureDesktop, capture_records_only_while_a_stream_plays_into_the_default_sink) {
  auto pulse = testing::PulseServer::start();
  ASSERT_TRUE(pulse.has_value()) << pulse.error();
  testing::ScopedEnv server("PULSE_SERVER", (*pulse)->address());
  audio_test::AudioTaskHarness task;
  auto receiver = task.subscribe();
  ASSERT_TRUE(goes_quiet(receiver));
  {
    const auto started = std::chrono::steady_clock::now();
    audio_test::Tone tone;
    const bool sounded = testing::eventually(
        [&] {
          auto next = receiver.try_recv();
          return next && next->data->size() > kSoundPacketBytes;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    ASSERT_TRUE(sounded);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("stream_start_to_first_sound_ms", static_cast<int>(waited.count()));
    std::printf("stream start to first sound packet: %lld ms\n", static_cast<long long>(waited.count()));
    expect_tone_packets(steady_packets(receiver, 25), 25);

    tone.pause();
    ASSERT_TRUE(goes_quiet(receiver));
    tone.play();
    expect_tone_packets(steady_packets(receiver, 25), 25);
  }
  EXPECT_TRUE(goes_quiet(receiver));
}

// Without a watch, or once it knows nothing (its connection dropped), a receiver gets packets as
// if something played: the watch never costs audio.
TEST(AudioCaptureDesktop, a_receiver_gets_packets_while_the_watch_is_missing_or_knows_nothing) {
  {
    audio_test::AudioTaskHarness task(std::make_shared<DrivenLoopback>(false));
    auto receiver = task.subscribe();
    EXPECT_EQ(audio_test::collect_packets(receiver, 25).size(), 25u);
  }
  auto loopback = std::make_shared<DrivenLoopback>(true);
  audio_test::AudioTaskHarness task(loopback);
  auto receiver = task.subscribe();
  ASSERT_TRUE(testing::eventually([&] { return loopback->watched(); }));
  loopback->report(platform::OutputActivity::kSilent);
  ASSERT_TRUE(goes_quiet(receiver));
  loopback->report(platform::OutputActivity::kUnknown);
  EXPECT_EQ(audio_test::collect_packets(receiver, 25).size(), 25u);
}

TEST(AudioCaptureDesktop, packets_flow_again_after_the_sound_server_restarts) {
  auto pulse = testing::PulseServer::start();
  ASSERT_TRUE(pulse.has_value()) << pulse.error();
  testing::ScopedEnv server("PULSE_SERVER", (*pulse)->address());
  common::LogCapture logs;
  audio_test::AudioTaskHarness task;
  auto receiver = task.subscribe();
  {
    audio_test::Tone tone;
    ASSERT_EQ(audio_test::collect_packets(receiver, 10).size(), 10u);
    ASSERT_TRUE((*pulse)->restart().has_value());
    ASSERT_TRUE(testing::eventually([&] {
      return capture_test::lines_starting_with(logs, kAudioTestTarget, "audio pipeline stopped:") > 0;
    }));
  }
  // The tone's own connection went with the old server: a new tone into the new one.
  audio_test::Tone tone;
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("audio pipeline rebuilt", kAudioTestTarget); }));
  // Packets of the old server's last moments are not what this test waits for.
  for (auto next = receiver.try_recv(); next || std::holds_alternative<runtime::Lagged>(next.error());
       next = receiver.try_recv()) {
  }
  expect_tone_packets(steady_packets(receiver, 25), 25);
}

}  // namespace
}  // namespace velkor::server
