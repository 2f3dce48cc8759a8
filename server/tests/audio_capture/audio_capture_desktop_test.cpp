// Audio capture against real sound servers: Opus packets of a tone while subscribed, a pipeline
// paused while nobody is, and packets again after the sound server restarts.

#include "audio_capture/audio_task_harness.h"

#include "common/log.h"
#include "testing/pulse_server.h"
#include "testing/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>

namespace velkor::server {
namespace {

constexpr std::string_view kAudioTestTarget = "velkor_server::audio_capture";
// Opus frames of 20 ms: 50 packets a second of stream time.
constexpr std::uint64_t kOpusFrameNs = 20'000'000;
constexpr std::size_t kTonePackets = 100;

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
