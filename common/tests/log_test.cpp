#include "common/log.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

namespace velkor::common {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ScopedEnv;
using velkor::testing::ScratchDir;

// Puts logging back to its default (standard output, info) whatever a test did.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(init_logging({})); }
};

bool passes(LogCapture& capture, std::string_view target, LogLevel level) {
  const std::string text = "probe " + std::to_string(capture.lines().size());
  auto log = logger(target);
  switch (level) {
    case LogLevel::kError:
      log->error("{}", text);
      break;
    case LogLevel::kWarn:
      log->warn("{}", text);
      break;
    case LogLevel::kInfo:
      log->info("{}", text);
      break;
    case LogLevel::kDebug:
      log->debug("{}", text);
      break;
    case LogLevel::kTrace:
      log->trace("{}", text);
      break;
  }
  return capture.contains(text, target);
}

TEST_F(LoggingTest, LevelsPerTarget) {
  struct Case {
    LogLevel configured;
    std::optional<std::string> bwe_debug;  // VELKOR_BWE_DEBUG
    std::string target;
    LogLevel record;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {LogLevel::kInfo, std::nullopt, "velkor_compute_core::daemon", LogLevel::kInfo, true},
      {LogLevel::kInfo, std::nullopt, "velkor_compute_core::daemon", LogLevel::kDebug, false},
      {LogLevel::kWarn, std::nullopt, "velkor_compute_core::daemon", LogLevel::kInfo, false},
      {LogLevel::kWarn, std::nullopt, "velkor_compute_core::daemon", LogLevel::kWarn, true},
      {LogLevel::kError, std::nullopt, "velkor_compute_core::daemon", LogLevel::kWarn, false},
      {LogLevel::kTrace, std::nullopt, "velkor_compute_core::daemon", LogLevel::kTrace, true},
      {LogLevel::kDebug, std::nullopt, "velkor_compute_core::daemon", LogLevel::kTrace, false},
      // The estimator's debug records only on request, whatever the general level.
      {LogLevel::kInfo, std::nullopt, "velkor_bwe", LogLevel::kDebug, false},
      {LogLevel::kInfo, std::nullopt, "velkor_bwe", LogLevel::kInfo, true},
      {LogLevel::kTrace, std::nullopt, "velkor_bwe", LogLevel::kDebug, false},
      {LogLevel::kInfo, "1", "velkor_bwe", LogLevel::kDebug, true},
      {LogLevel::kInfo, "", "velkor_bwe", LogLevel::kDebug, true},
      {LogLevel::kError, "1", "velkor_bwe", LogLevel::kDebug, true},
      {LogLevel::kInfo, "1", "velkor_bwe", LogLevel::kTrace, false},
      {LogLevel::kInfo, "1", "velkor_bwe::probe", LogLevel::kDebug, true},
      {LogLevel::kInfo, "1", "velkor_bwe_other", LogLevel::kDebug, false},
      {LogLevel::kInfo, "1", "velkor_server::quality_controller", LogLevel::kDebug, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELKOR_BWE_DEBUG", c.bwe_debug);
    ASSERT_TRUE(init_logging({.log_dir = std::nullopt, .level = c.configured}));
    LogCapture capture;
    EXPECT_EQ(passes(capture, c.target, c.record), c.admitted)
        << c.target << " configured " << static_cast<int>(c.configured) << " record "
        << static_cast<int>(c.record) << " bwe " << c.bwe_debug.value_or("<unset>");
  }
}

TEST_F(LoggingTest, LoggersMadeBeforeInitFollowIt) {
  auto early = logger("velkor_test::early");
  EXPECT_EQ(logger("velkor_test::early"), early);  // one logger per target

  ScratchDir dir;
  ASSERT_TRUE(init_logging({.log_dir = dir.path(), .level = LogLevel::kWarn}));
  LogCapture capture;
  early->info("not admitted any more");
  early->warn("admitted {} lines", 1);
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("admitted 1 lines", "velkor_test::early"));

  // The early logger writes to the file installed after it was made.
  early->flush();
  std::ifstream in(dir / std::string(kLogFileName));
  std::stringstream contents;
  contents << in.rdbuf();
  EXPECT_NE(contents.str().find(" WARN velkor_test::early: admitted 1 lines\n"), std::string::npos)
      << contents.str();
  EXPECT_EQ(contents.str().find("not admitted"), std::string::npos);
  // Time stamp first: 2024-01-02T03:04:05.123456Z
  EXPECT_EQ(contents.str().find('T'), 10u) << contents.str();
}

TEST_F(LoggingTest, FileRotatesAtItsSizeLimit) {
  ScratchDir dir;
  ASSERT_TRUE(init_logging({.log_dir = dir / "logs", .level = LogLevel::kInfo}));
  auto log = logger("velkor_test::rotation");
  const std::string filler(1000, 'x');
  ::testing::internal::CaptureStdout();                          // the same lines go to standard output
  for (int i = 0; i < 5600; ++i) log->info("{} {}", i, filler);  // about 5.7 MB
  log->flush();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("velkor_test::rotation: 5599 x"), std::string::npos);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) files.push_back(entry.path());
  ASSERT_GE(files.size(), 2u);
  for (const auto& file : files) EXPECT_LE(fs::file_size(file), kMaxLogFileBytes) << file;
}

TEST_F(LoggingTest, UnusableLogDirectoryKeepsLoggingToOutput) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "";
  auto result = init_logging({.log_dir = dir / "file" / "logs", .level = LogLevel::kInfo});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cannot create log directory ")) << result.error();
  LogCapture capture;
  EXPECT_TRUE(passes(capture, "velkor_test::fallback", LogLevel::kInfo));
}

TEST(LogFields, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(log_fields("done", {}), "done");
  EXPECT_EQ(log_fields("bound", {{"range", "23900-23999"}, {"count", "3"}}),
            "bound range=23900-23999 count=3");
  EXPECT_EQ(log_fields("s", {{"a", ""}, {"b", "two words"}, {"c", "x=y"}, {"d", "say \"hi\" \\ bye"}}),
            R"(s a="" b="two words" c="x=y" d="say \"hi\" \\ bye")");
}

}  // namespace
}  // namespace velkor::common
