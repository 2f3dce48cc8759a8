// The playback watch against a private sound server: silence, a stream that plays, is corked and
// plays again, its end, and the server going away and coming back.
#include "platform/loopback_audio.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/eventually.h"
#include "testing/pulse_server.h"
#include "testing/pulse_tone.h"
#include "testing/scoped_env.h"

namespace velkor::platform {
namespace {

// The watch's latest report, taken on its thread.
class Reports {
 public:
  PlaybackWatch::OnChange sink() {
    return [this](OutputActivity activity) {
      std::lock_guard lock(mu_);
      latest_ = activity;
    };
  }
  bool become(OutputActivity wanted) {
    return testing::eventually([&] {
      std::lock_guard lock(mu_);
      return latest_ == wanted;
    });
  }

 private:
  std::mutex mu_;
  OutputActivity latest_ = OutputActivity::kUnknown;
};

TEST(PlaybackWatch, follows_the_streams_of_the_default_sink_and_a_sound_server_that_comes_back) {
  auto pulse = testing::PulseServer::start();
  ASSERT_TRUE(pulse.has_value()) << pulse.error();
  testing::ScopedEnv server("PULSE_SERVER", (*pulse)->address());
  Reports reports;
  auto watch = PlaybackWatch::create(reports.sink());
  ASSERT_TRUE(watch);
  EXPECT_TRUE(reports.become(OutputActivity::kSilent));
  {
    testing::Tone tone;
    EXPECT_TRUE(reports.become(OutputActivity::kPlaying));
    tone.pause();
    EXPECT_TRUE(reports.become(OutputActivity::kSilent));
    tone.play();
    EXPECT_TRUE(reports.become(OutputActivity::kPlaying));
  }
  EXPECT_TRUE(reports.become(OutputActivity::kSilent));

  (*pulse)->stop();
  EXPECT_TRUE(reports.become(OutputActivity::kUnknown));
  ASSERT_TRUE((*pulse)->restart().has_value());
  EXPECT_TRUE(reports.become(OutputActivity::kSilent));
}

}  // namespace
}  // namespace velkor::platform
