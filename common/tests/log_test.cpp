/*
 * Checks the logging setup: which records each target admits, how a line is written, and how the
 * log file is replaced at its size limit. `init_logging` sets levels and destinations for the
 * whole process, `logger` hands out one logger per target, and records then reach standard output,
 * the optional file and any active `LogCapture`. Since that setup is shared, tests using the
 * fixture go back to the default afterwards. Within a test the order matters: environment first,
 * then `init_logging`, then the capture, then the records. The line form is also checked directly
 * through `format_log_line`, with a fixed time.
 */
#include "common/log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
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

// Reads in binary, so that byte counts and line feeds are exact. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Puts logging back to its default (standard output, info) whatever a test did.
class LoggingTest : public ::testing::Test {
 protected:
  // With no `log_dir` this also closes a log file the test had open. Tests outside the fixture
  // must do their own reset.
  void TearDown() override { ASSERT_TRUE(init_logging({})); }
};

// Sends one record and reports whether it was captured under that target. The text carries the
// number of lines captured so far, so a probe cannot be mistaken for an earlier one; a rejected
// probe leaves the number unchanged, but leaves no line to confuse either. The switch has no
// default, so a level added to `LogLevel` needs a case here or it will look rejected.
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
    // `nullopt` means the variable is unset, which is not the same as set to an empty string.
    std::optional<std::string> bwe_debug;  // VELKOR_BWE_DEBUG
    std::string target;
    LogLevel record;
    bool admitted;
  };
  // Without the variable, `velkor_bwe` stops at info even when the general level is trace. With
  // it, debug records pass even when the general level is error, but trace records stay out. An
  // empty value is enough to turn it on. The rule covers `velkor_bwe::probe`, a child target, but
  // not `velkor_bwe_other`, which merely begins with the same letters.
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
    // The variable is in place before `init_logging` runs, and both it and the capture last for
    // one row only.
    ScopedEnv env("VELKOR_BWE_DEBUG", c.bwe_debug);
    ASSERT_TRUE(init_logging({.log_dir = std::nullopt, .level = c.configured}));
    LogCapture capture;
    EXPECT_EQ(passes(capture, c.target, c.record), c.admitted)
        << c.target << " configured " << static_cast<int>(c.configured) << " record "
        << static_cast<int>(c.record) << " bwe " << c.bwe_debug.value_or("<unset>");
  }
}

TEST_F(LoggingTest, LoggersMadeBeforeInitFollowIt) {
  // Kept across the coming `init_logging`: code that holds a logger must see new settings without
  // asking for it again.
  auto early = logger("velkor_test::early");
  EXPECT_EQ(logger("velkor_test::early"), early);  // one logger per target

  ScratchDir dir;
  ASSERT_TRUE(init_logging({.log_dir = dir.path(), .level = LogLevel::kWarn}));
  LogCapture capture;
  early->info("not admitted any more");
  early->warn("admitted {} lines", 1);
  // The info record was dropped, so the warning is the only line.
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("admitted 1 lines", "velkor_test::early"));

  // The early logger writes to the file installed after it was made, in the record's line form.
  const std::string contents = read_file(dir / "Velkor.log");
  // `regex_match` must cover the whole file, so this also proves that nothing else was written.
  // The file is read while logging still has it open, so the line must be there by the time the
  // logging call returns.
  EXPECT_TRUE(std::regex_match(contents, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])"
                                                    R"(\[velkor_test::early\]\[WARN\] admitted 1 lines\n)")))
      << contents;
}

TEST(LogLine, FormIsUtcWhateverTheZone) {
  // The C library takes up a changed `TZ` when `tzset` is called, hence the call right after.
  ScopedEnv tz("TZ", "Asia/Tokyo");
  ::tzset();
  // 2025-01-31 23:59:07 UTC is already 1 February in Tokyo.
  const auto when = std::chrono::sys_days{std::chrono::January / 31 / 2025} + std::chrono::hours(23) +
                    std::chrono::minutes(59) + std::chrono::seconds(7) + std::chrono::milliseconds(999);
  struct Case {
    LogLevel level;
    std::string line;
  };
  // Tokyo is nine hours ahead, so a local stamp would read [2025-02-01][08:59:07]. The 999
  // milliseconds are dropped, not rounded up to 23:59:08.
  const std::vector<Case> cases = {
      {LogLevel::kError, "[2025-01-31][23:59:07][velkor_compute_core::local_policy][ERROR] m path=/x\n"},
      {LogLevel::kWarn, "[2025-01-31][23:59:07][velkor_compute_core::local_policy][WARN] m path=/x\n"},
      {LogLevel::kInfo, "[2025-01-31][23:59:07][velkor_compute_core::local_policy][INFO] m path=/x\n"},
      {LogLevel::kDebug, "[2025-01-31][23:59:07][velkor_compute_core::local_policy][DEBUG] m path=/x\n"},
      {LogLevel::kTrace, "[2025-01-31][23:59:07][velkor_compute_core::local_policy][TRACE] m path=/x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(when, "velkor_compute_core::local_policy", c.level,
                              log_fields("m", {{"path", "/x"}})),
              c.line);
  }
  // Through a real logger and sink too: the stamp on standard output is the UTC one.
  ASSERT_TRUE(init_logging({}));
  // The logger stamps the record itself, so the exact second is not known here. Times taken on
  // either side bracket it, and the line may match either if the clock ticks in between.
  const std::time_t before = std::time(nullptr);
  ::testing::internal::CaptureStdout();
  logger("velkor_test::zone")->info("stamped");
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::time_t after = std::time(nullptr);
  ::tzset();
  std::vector<std::string> allowed;
  for (std::time_t t : {before, after}) {
    allowed.push_back(format_log_line(std::chrono::system_clock::from_time_t(t), "velkor_test::zone",
                                      LogLevel::kInfo, "stamped"));
  }
  EXPECT_TRUE(output == allowed[0] || output == allowed[1]) << output << " expected " << allowed[0];
}

TEST_F(LoggingTest, ControlCharactersInAValueAreEscapedSoThatItCannotForgeALine) {
  const auto when = std::chrono::sys_days{std::chrono::January / 31 / 2025};
  const std::string head = "[2025-01-31][00:00:00][velkor_test::escape][WARN] ";
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"volume /data\n[2025-01-31][00:00:00][velkor_test::escape][ERROR] forged",
       "volume /data\\n[2025-01-31][00:00:00][velkor_test::escape][ERROR] forged"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      // C1 controls (U+0085 next line, U+009B the terminal's introducer) go too; other text stays.
      {"\xc2\x85x\xc2\x9by \xc2\xa0 caf\xc3\xa9", "\\u{85}x\\u{9b}y \xc2\xa0 caf\xc3\xa9"},
      {log_fields("m", {{"engine", "gone\nback"}}), "m engine=\"gone\\nback\""},
  };
  for (const auto& c : cases) {
    // The line feed added here is the only real one in the line.
    EXPECT_EQ(format_log_line(when, "velkor_test::escape", LogLevel::kWarn, c.message),
              head + c.written + "\n");
  }

  // Through a logger to the file: one record, one line.
  ScratchDir dir;
  ASSERT_TRUE(init_logging({.log_dir = dir.path(), .level = LogLevel::kInfo}));
  ::testing::internal::CaptureStdout();
  // The hostile text arrives as an argument, so escaping must cover the finished message, not just
  // the format string.
  logger("velkor_test::escape")
      ->warn("engine said {}", "no\n[2025-01-31][00:00:00][velkor_test::escape][ERROR] forged");
  const std::string output = ::testing::internal::GetCapturedStdout();
  // Closes the file before it is read.
  ASSERT_TRUE(init_logging({}));
  // Both destinations must hold exactly one line feed: the forged part stays inside the first
  // record.
  for (const std::string& contents : {read_file(dir / "Velkor.log"), output}) {
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << contents;
    EXPECT_NE(contents.find("engine said no\\n[2025-01-31]"), std::string::npos) << contents;
  }
}

// Keep one file: a file that a line would take past the limit is deleted and started anew.
TEST_F(LoggingTest, FileIsStartedAnewAtItsSizeLimit) {
  // The same target is used to measure a line and to write it, because its length is part of the
  // overhead. The time stamp has a fixed width, so the moment of measuring does not matter.
  const std::string target = "velkor_test::rotation";
  // Length of a record whose message is empty, line feed included.
  const std::size_t overhead =
      format_log_line(std::chrono::system_clock::now(), target, LogLevel::kInfo, "").size();
  struct Case {
    std::string name;
    std::size_t existing;                 // bytes in the file before logging starts
    std::vector<std::size_t> line_sizes;  // whole lines written, line feed included
    std::size_t old_bytes_kept;           // bytes of the earlier file still there at the end
    std::vector<std::size_t> expected_lines;
  };
  const std::size_t limit = kMaxLogFileBytes;
  // A line that ends exactly at the limit still fits: limit - 250 + 100 + 150 = limit, and the old
  // bytes stay. With 151 the total is limit + 1, so the file is replaced before that line, and the
  // 100-byte line goes with the old one. A line longer than the limit is never split; it gets a
  // file to itself.
  const std::vector<Case> cases = {
      {"full file at start", limit, {100}, 0, {100}},
      {"over-full file at start", limit + 7, {100}, 0, {100}},
      {"one byte short stays, replaced before the line that passes", limit - 1, {100}, 0, {100}},
      {"appended while it fits", limit - 250, {100, 150}, limit - 250, {100, 150}},
      {"replaced before the first line that passes", limit - 250, {100, 151}, 0, {151}},
      {"no file yet", 0, {100}, 0, {100}},
      {"over-long line goes whole to an empty file", 0, {limit + 10}, 0, {limit + 10}},
      {"over-long line after others starts a file of its own", 0, {100, limit + 10}, 0, {limit + 10}},
      {"line after an over-long one starts anew", 0, {limit + 10, 100}, 0, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The `logs` directory exists beforehand only in rows with earlier bytes; otherwise
    // `init_logging` has to create it.
    const fs::path file = dir / "logs" / "Velkor.log";
    if (c.existing > 0) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "";
      // Growing an empty file fills it with zero bytes, which later mark what is left of the old
      // content.
      fs::resize_file(file, c.existing);
    }
    ASSERT_TRUE(init_logging({.log_dir = dir / "logs", .level = LogLevel::kInfo}));
    auto log = logger(target);
    ::testing::internal::CaptureStdout();  // the long lines go there too
    for (std::size_t i = 0; i < c.line_sizes.size(); ++i) {
      // The message is padded so that the whole line has the wanted size. For this target the
      // overhead is 53 bytes, so a 100-byte line carries 47 letters. The sizes are unsigned, so
      // none may be smaller than the overhead.
      log->info("{}", std::string(c.line_sizes[i] - overhead, static_cast<char>('a' + i)));
    }
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(init_logging({}));  // closes the file

    const std::string contents = read_file(file);
    ASSERT_GE(contents.size(), c.old_bytes_kept);
    // The first byte that is not zero is where the new lines begin: at 0 if the old file was
    // deleted, otherwise right after its bytes.
    EXPECT_EQ(contents.find_first_not_of('\0'), c.old_bytes_kept);
    std::vector<std::size_t> lines;
    // Measures each line with its line feed; a last line without one fails the test.
    for (std::size_t at = c.old_bytes_kept; at < contents.size();) {
      const std::size_t end = contents.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(end + 1 - at);
      at = end + 1;
    }
    EXPECT_EQ(lines, c.expected_lines);
    // Only the one file, nothing rotated beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "logs"), fs::directory_iterator()), 1);
  }
}

TEST_F(LoggingTest, UnusableLogDirectoryKeepsLoggingToOutput) {
  ScratchDir dir;
  // A regular file stands where a parent directory is needed, so `logs` cannot be created under
  // it.
  std::ofstream(dir / "file") << "";
  auto result = init_logging({.log_dir = dir / "file" / "logs", .level = LogLevel::kInfo});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LogErrorKind::kFileUnavailable);
  EXPECT_TRUE(result.error().text().starts_with("cannot create log directory ")) << result.error().text();
  // The call returned an error, yet its level and output are in force and records still pass.
  LogCapture capture;
  EXPECT_TRUE(passes(capture, "velkor_test::fallback", LogLevel::kInfo));
}

TEST(LogFields, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(log_fields("done", {}), "done");
  EXPECT_EQ(log_fields("bound", {{"range", "23900-23999"}, {"count", "3"}}),
            "bound range=23900-23999 count=3");
  // An empty value, a space, an equals sign or a quote calls for quoting, and quotes and
  // backslashes inside the quotes get a backslash. Hyphens and digits stay bare, as in the range
  // above.
  EXPECT_EQ(log_fields("s", {{"a", ""}, {"b", "two words"}, {"c", "x=y"}, {"d", "say \"hi\" \\ bye"}}),
            R"(s a="" b="two words" c="x=y" d="say \"hi\" \\ bye")");
}

}  // namespace
}  // namespace velkor::common
