// The program itself, on an X server of its own, driven from outside as a person would: it shows its
// window, enrols this machine by clicks on the real window against the simulated platform (a real
// keyring, nats-server and the daemon), keeps one instance per user (by its bus name, or by a lock
// file where there is no session bus), hides what is closed, quits from its tray, begins its log file
// again when it finds it full, loads its page again when WebKit's web process dies, and ends with 0 on
// SIGTERM after its WebKit helpers died.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application_world.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/sni_watcher.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Where the last step tells a failure: a sentence of two lines under the workspace field, which
// pushes Join down (Join's place before). Its red covers some 2,000 pixels of the band.
constexpr ScreenRect kFailureBand{.x = 84, .y = 372, .width = 392, .height = 32};
constexpr std::size_t kFailureSentencePixels = 800;
// The log file's limit: a file found holding this much at start is begun again.
constexpr std::size_t kLogLimit = 5'000'000;
// Room for far more than a start's lines, so that an earlier log this much under the limit is kept.
constexpr std::size_t kLogRoom = 200'000;

// Whether `text` begins with a whole log line ("[2024-05-06][07:08:09][target][INFO] message") of
// `since` or later.
bool starts_with_line_since(const std::string& text, std::chrono::system_clock::time_point since) {
  static const std::regex line(
      R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[[a-z_:]+\]\[[A-Z]+\] [^\n]+\n)");
  std::smatch match;
  if (!std::regex_search(text, match, line)) return false;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(since);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d][%H:%M:%S", &utc);
  return match[1].str() + "][" + match[2].str() >= stamp;
}

// The program's WebKit helper process of that name ("WebKitWebProcess", "WebKitNetworkProcess"), a
// child of its own, while it lives.
std::optional<pid_t> helper_of(pid_t program, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::read_symlink(entry.path() / "exe", error).filename() != name) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == program) return std::stoi(pid);
  }
  return std::nullopt;
}

// How many pixels of the rectangle are of the interface's failure colour (its red).
std::size_t error_coloured_pixels(const std::string& display, const ScreenRect& rect) {
  const auto crop = std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
                    std::to_string(rect.x) + "+" + std::to_string(rect.y);
  // One line per colour: "    150: (243,97,100) #F36164 srgb(243,97,100)".
  const auto histogram = run_tool(
      {"import", "-window", "root", "-crop", crop, "-depth", "8", "-format", "%c", "histogram:info:-"},
      {{"DISPLAY", display}});
  if (!histogram) return 0;
  std::size_t count = 0;
  std::istringstream lines(*histogram);
  for (std::string line; std::getline(lines, line);) {
    unsigned long pixels = 0;
    int red = 0, green = 0, blue = 0;
    if (std::sscanf(line.c_str(), " %lu: (%d,%d,%d", &pixels, &red, &green, &blue) == 4 && red > green + 60 &&
        red > blue + 60)
      count += pixels;
  }
  return count;
}

struct LaunchOptions {
  // The session bus's address points at nothing: the program finds no bus (and so no keyring).
  bool without_bus = false;
  // The log file as the program finds it: this many bytes of an earlier run.
  std::optional<std::size_t> earlier_log_bytes;
};

class ApplicationTest : public ApplicationWorld {
 protected:
  std::expected<ChildProcess, std::string> launch(std::vector<std::string> arguments,
                                                  const std::string& log_name, LaunchOptions options = {}) {
    if (options.earlier_log_bytes) write_earlier_log(*options.earlier_log_bytes);
    arguments.insert(arguments.begin(), VELKOR_DESKTOP_PATH);
    auto env = program_env();
    // The release check stays on loopback, where nothing answers.
    env["VELKOR_UPDATER_ENDPOINT"] = "https://127.0.0.1:9/client/updater/{{target}}/latest.json";
    // Set, not unset: without an address GLib would start a bus of its own.
    if (options.without_bus)
      env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tools_->path() / "no-bus").string();
    return ChildProcess::start({.argv = arguments, .env = env, .log_file = xdg("XDG_STATE_HOME") / log_name});
  }

  // A later launch, to its end: it hands its arguments to the running instance and writes no log
  // line, neither to its own output nor to the running instance's log.
  std::optional<ExitStatus> hand_over(std::vector<std::string> arguments, const std::string& log_name,
                                      LaunchOptions options = {}) {
    auto other = launch(std::move(arguments), log_name, options);
    EXPECT_TRUE(other) << other.error();
    if (!other) return std::nullopt;
    auto exit = other->wait_for_exit(kAppWait);
    static const std::regex log_line(R"(\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] )");
    EXPECT_FALSE(std::regex_search(other->read_log(), log_line)) << other->read_log();
    EXPECT_EQ(read_file(log_path()).find("the application exits"), std::string::npos);
    return exit;
  }

  // Lines of a run long ago, cut to `bytes` (the last one ends with its line feed).
  void write_earlier_log(std::size_t bytes) {
    const std::string line =
        "[2001-02-03][04:05:06][velkor_desktop_app_lib][INFO] a line of an earlier run\n";
    earlier_log_.clear();
    while (earlier_log_.size() < bytes) earlier_log_ += line;
    earlier_log_.resize(bytes - 1);
    earlier_log_ += '\n';
    std::filesystem::create_directories(log_path().parent_path());
    std::ofstream(log_path(), std::ios::binary) << earlier_log_;
    earlier_log_written_ = std::chrono::system_clock::now();
  }

  // Right after a launch with an earlier log: the program kept all of it, or began the file again.
  void expect_earlier_log(bool kept) {
    const auto log = read_file(log_path());
    if (kept)
      EXPECT_EQ(log.substr(0, earlier_log_.size()), earlier_log_);
    else
      EXPECT_LT(log.size(), kLogLimit / 100);
    kept_bytes_ = kept ? earlier_log_.size() : 0;
  }

  // What follows the kept part of the earlier log begins with a line of this run, once there is one.
  void expect_log_goes_on_with_this_run() {
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
          log = read_file(log_path());
          return log.size() > kept_bytes_ &&
                 starts_with_line_since(log.substr(kept_bytes_), earlier_log_written_);
        },
        kAppWait, 100ms))
        << log.substr(std::min(kept_bytes_, log.size()), 300);
  }

  std::string earlier_log_;
  std::chrono::system_clock::time_point earlier_log_written_;
  std::size_t kept_bytes_ = 0;
};

TEST_F(ApplicationTest, ShowsSetupEnrolsByClicksAndQuitsFromTheTray) {
  auto watcher = SniWatcher::start(xdg("XDG_STATE_HOME") / "sni-watcher.log");
  ASSERT_TRUE(watcher) << watcher.error();
  auto app = launch({}, "app.out", {.earlier_log_bytes = kLogLimit - kLogRoom});
  ASSERT_TRUE(app) << app.error();

  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  expect_earlier_log(true);
  expect_log_goes_on_with_this_run();
  ASSERT_TRUE(
      eventually([&] { return viewable(main) && accent_at(kButtonFillX, kContinueY); }, kAppWait, 200ms))
      << app->read_log();
  const auto shot = xdg("XDG_STATE_HOME") / "setup.png";
  ASSERT_TRUE(x_screenshot(xvfb_->display(), shot));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  // The indicator exists from the start but is not shown while nobody views this desktop.
  const auto indicator = window("Being viewed");
  ASSERT_FALSE(indicator.empty());
  EXPECT_FALSE(viewable(indicator));

  ASSERT_TRUE(enrol_by_clicks(*app));
  // Continue opened the platform's sign-in page.
  EXPECT_TRUE(read_file(opened_record()).starts_with(sim_->origin())) << read_file(opened_record());
  ASSERT_TRUE(
      eventually([&] { return app->read_log().find("connection epoch established") != std::string::npos; },
                 kAppWait, 200ms))
      << app->read_log();
  const auto state_file = xdg("XDG_DATA_HOME") / "com.velkor.desktop" / "compute-state.json";
  EXPECT_TRUE(std::filesystem::exists(state_file));

  // Running: the tray's Settings is armed; Quit stops the daemon and ends the program with 0.
  ASSERT_TRUE((*watcher)->ask("wait-item").value_or("").starts_with("item "));
  const auto settings_armed = [&] {
    const auto rows = (*watcher)->layout();
    return std::find(rows.begin(), rows.end(), "standard 1 Settings") != rows.end();
  };
  ASSERT_TRUE(eventually(settings_armed, kAppWait, 200ms));
  ASSERT_TRUE((*watcher)->ask("click Quit").value_or("").starts_with("clicked "));
  const auto exit = app->wait_for_exit(kAppWait);
  ASSERT_TRUE(exit) << app->read_log();
  EXPECT_EQ(exit->code, 0) << exit->describe();

  // What the program logged, in its log file too, carries no machine seed.
  const auto log = read_file(log_path());
  EXPECT_NE(log.find("[velkor_compute_core::daemon][INFO]"), std::string::npos);
  EXPECT_FALSE(std::regex_search(log + app->read_log(), std::regex("S[UAO][A-Z2-7]{56}")));
}

TEST_F(ApplicationTest, KeepsOneInstanceLaunchedAtLoginHiddenAndHidesAClosedWindow) {
  // A log at its limit is begun again at the start, before the program's first line (hidden at
  // login, it has nothing to say until its window is first shown).
  auto app = launch({"--autostart"}, "first.out", {.earlier_log_bytes = kLogLimit});
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  expect_earlier_log(false);
  ASSERT_FALSE(window("Being viewed").empty()) << app->read_log();
  // Both windows exist once setup has run; a main window about to be shown would be within moments.
  EXPECT_FALSE(eventually([&] { return viewable(main); }, 3s, 100ms));

  const auto hidden_again = hand_over({"--autostart"}, "second.out");
  ASSERT_TRUE(hidden_again);
  EXPECT_EQ(hidden_again->code, 0);
  EXPECT_FALSE(viewable(main));
  // Only the whole argument counts.
  const auto shown = hand_over({"--Autostart"}, "third.out");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code, 0);
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms));

  // Closing only hides: the program and its window live on, and a later launch shows it again.
  ASSERT_TRUE(x_request_close(xvfb_->display(), main));
  ASSERT_TRUE(eventually([&] { return !viewable(main); }, kAppWait, 100ms));
  EXPECT_TRUE(app->running());
  const auto again = hand_over({}, "fourth.out");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);
  EXPECT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms));
  EXPECT_TRUE(app->running());
  expect_log_goes_on_with_this_run();
}

TEST_F(ApplicationTest, KeepsOneInstanceByItsLockWithoutASessionBusAndTellsWhyItCannotKeepItsKey) {
  auto app = launch({"--autostart"}, "first.out", {.without_bus = true});
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  ASSERT_FALSE(window("Being viewed").empty()) << app->read_log();
  EXPECT_NE(read_file(log_path()).find(R"(single instance by lock file reason="no session bus")"),
            std::string::npos);

  // The lock is held, in a directory of this user's alone.
  const auto instance_dir = xdg("XDG_RUNTIME_DIR") / "com.velkor.desktop";
  EXPECT_EQ(std::filesystem::status(instance_dir).permissions(), std::filesystem::perms::owner_all);
  const int lock = ::open((instance_dir / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);

  // A later launch hands over its arguments: at login it leaves the window hidden, else shows it.
  const auto hidden_again = hand_over({"--autostart"}, "second.out", {.without_bus = true});
  ASSERT_TRUE(hidden_again);
  EXPECT_EQ(hidden_again->code, 0);
  EXPECT_FALSE(eventually([&] { return viewable(main); }, 3s, 100ms));
  const auto shown = hand_over({}, "third.out", {.without_bus = true});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code, 0);
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms));

  // The keyring lives on the bus: setup goes as far as Join, which says the machine cannot keep its
  // key, and asks nothing of the platform.
  ASSERT_TRUE(eventually([&] { return accent_at(kButtonFillX, kContinueY); }, kAppWait, 200ms))
      << app->read_log();
  ASSERT_TRUE(x_click(xvfb_->display(), kButtonX, kContinueY));
  ASSERT_TRUE(eventually([&] { return accent_at(kButtonFillX, kJoinY); }, kAppWait, 200ms))
      << app->read_log();
  EXPECT_EQ(error_coloured_pixels(xvfb_->display(), kFailureBand), 0u);
  ASSERT_TRUE(x_click(xvfb_->display(), kButtonX, kJoinY));
  EXPECT_TRUE(eventually(
      [&] { return error_coloured_pixels(xvfb_->display(), kFailureBand) >= kFailureSentencePixels; },
      kAppWait, 200ms))
      << app->read_log();
  {
    std::lock_guard lock_state(state_.mutex);
    EXPECT_TRUE(state_.computes.empty());
  }
  EXPECT_TRUE(app->running());
}

TEST_F(ApplicationTest, LoadsItsPageAgainWhenItsWebProcessDiesAndEndsCleanlyOnSigtermAfterItsHelpers) {
  auto app = launch({}, "app.out");
  ASSERT_TRUE(app) << app.error();
  ASSERT_FALSE(window("Velkor").empty()) << app->read_log();
  ASSERT_TRUE(eventually([&] { return accent_at(kButtonFillX, kContinueY); }, kAppWait, 200ms))
      << app->read_log();

  // The one web process of both pages is killed: a new one is started for them.
  const auto web = helper_of(app->pid(), "WebKitWebProcess");
  ASSERT_TRUE(web);
  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto next = helper_of(app->pid(), "WebKitWebProcess");
        return next && *next != *web;
      },
      kAppWait, 100ms))
      << app->read_log();
  // The window shows its last picture until the page is back: the page is back once Continue asks the
  // desktop to open the sign-in page. A click before that is lost and made again.
  EXPECT_TRUE(eventually(
      [&] {
        return x_click(xvfb_->display(), kButtonX, kContinueY) &&
               eventually([&] { return !read_file(opened_record()).empty(); }, 5s, 100ms);
      },
      kAppWait, 100ms))
      << app->read_log();

  // Both helpers killed and gone, then SIGTERM: the program quits as from its tray, with 0.
  for (const std::string name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    const auto helper = helper_of(app->pid(), name);
    ASSERT_TRUE(helper) << name;
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);
    const auto proc = std::filesystem::path("/proc") / std::to_string(*helper);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }, kAppWait, 100ms)) << name;
  }
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  const auto exit = app->wait_for_exit(kAppWait);
  ASSERT_TRUE(exit) << app->read_log();
  EXPECT_EQ(exit->code, 0) << exit->describe() << "\n" << app->read_log();
  EXPECT_NE(read_file(log_path()).find("the application exits code=0"), std::string::npos) << app->read_log();
}

}  // namespace
}  // namespace velkor::testing
