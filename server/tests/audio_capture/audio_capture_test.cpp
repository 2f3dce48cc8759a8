// Audio capture without a sound server: audio alone is disabled, with one line.

#include "audio_capture/audio_task_harness.h"

#include "common/log.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

// PULSE_SERVER names a socket path that the test never creates, so the pipeline cannot reach
// Playing and the task ends by itself, without a cancel. The variable and the log capture must be
// in place before the harness, whose constructor already starts the task.
TEST(AudioCaptureWithoutServer, logs_one_disabled_line_and_ends) {
  testing::ScratchDir nowhere("no-pulse");
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (nowhere.path() / "absent.sock").string());
  common::LogCapture logs;
  audio_test::AudioTaskHarness task;
  ASSERT_TRUE(task.ended());
  EXPECT_EQ(
      capture_test::lines_starting_with(logs, "velkor_server::audio_capture", "audio capture disabled:"), 1u);
  // The level and the cause are checked on the very line counted above.
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("audio capture disabled:")) {
      EXPECT_EQ(line.level, common::LogLevel::kError);
      EXPECT_TRUE(line.text.starts_with("audio capture disabled: unable to set audio pipeline to Playing: "))
          << line.text;
    }
  }
  // A cancelled task logs this line; one that was disabled at the start must not.
  EXPECT_EQ(capture_test::lines_starting_with(logs, "velkor_server::audio_capture", "premature exit"), 0u);
}

}  // namespace
}  // namespace velkor::server
