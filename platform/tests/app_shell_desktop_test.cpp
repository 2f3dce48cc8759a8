// The GTK shell in a process of its own (testing/app_shell_probe), on the shared Xvfb, each test with
// its own session bus (or a dead one) and its own HOME and XDG folders. The probe's page reports back
// through the bridge; the windows are looked at with Xlib.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// After the others: X11's macros (None, Bool, Status) would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/scratch_home.h"
#include "testing/x_tools.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velkor::testing::eventually;

constexpr auto kStartTimeout = 60s;  // a cold WebKit under the sanitizers on a loaded machine
constexpr auto kLineTimeout = 20s;

// The probe, driven over its standard streams.
class Probe {
 public:
  explicit Probe(const std::filesystem::path& stderr_log) {
    auto child = velkor::testing::spawn_piped({VELKOR_APP_SHELL_PROBE_PATH}, stderr_log);
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
  }
  Probe(const Probe&) = delete;
  ~Probe() {
    if (child_.pid > 0) velkor::testing::stop_pid(child_.pid);
    ::close(child_.to_child);
    ::close(child_.from_child);
  }
  pid_t pid() const { return child_.pid; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::send(child_.to_child, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // The first line not yet taken that starts with `prefix` (other lines stay for later waits).
  std::optional<std::string> take(const std::string& prefix,
                                  std::chrono::milliseconds timeout = kLineTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string line = it->substr(prefix.size());
          lines_.erase(it);
          return line;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(left)) return std::nullopt;
    }
  }
  bool saw(const std::string& prefix) const {
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) return true;
    return false;
  }
  // Reads what arrives within `period`.
  void drain(std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(left)) return;
    }
  }
  // The page's report: the JSON arguments of `command <window> <name> `.
  std::optional<json> report(const std::string& window, const std::string& name,
                             std::chrono::milliseconds timeout = kLineTimeout) {
    auto line = take("command " + window + " " + name + " ", timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    for (int i = 0; i < timeout.count() / 20; ++i) {
      int status = 0;
      if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        child_.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20'000);
    }
    return std::nullopt;
  }
  void kill_now() {
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    child_.pid = -1;
  }

 private:
  bool read_more(std::chrono::milliseconds timeout) {
    pollfd pfd{child_.from_child, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(child_.from_child, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  velkor::testing::PipedChild child_;
  std::string pending_;
  std::deque<std::string> lines_;
};

// The probe's two top-level windows as the X server sees them.
class XWindows {
 public:
  XWindows() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    // The display is shared: another test's window can go between the listing and a look at it,
    // and Xlib's default handler would end this process for that BadWindow. The failed call
    // reports it instead.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  XWindows(const XWindows&) = delete;
  ~XWindows() { XCloseDisplay(display_); }
  Display* display() const { return display_; }

  // The top-level window of process `pid` with this title.
  std::optional<Window> find(pid_t pid, const std::string& title) const {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0)
      return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      if (cardinal(children[i], "_NET_WM_PID") != static_cast<long>(pid)) continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  bool mapped(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }
  int depth(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes.depth;
  }
  // Position on the root window and size.
  std::array<int, 4> geometry(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }
  bool has_property(Window window, const char* name) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool present =
        XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success &&
        type != None;
    if (data != nullptr) XFree(data);
    return present;
  }

 private:
  long cardinal(Window window, const char* name) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        items == 1 && format == 32)
      value = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return value;
  }

  Display* display_;
};

// The children of process `pid` that run WebKit's web process (its name as the kernel keeps it,
// cut to 15 characters).
int web_processes_of(pid_t pid) {
  int count = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "WebKitWebProces") ++count;
    }
  }
  return count;
}

class AppShellDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = velkor::testing::ScratchHome::create();
    ASSERT_TRUE(home) << home.error();
    home_ = std::move(*home);
  }

  void start_bus() {
    auto bus = velkor::testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }
  // With an address nobody answers on: GLib would start a bus of its own if the variable were unset.
  void no_bus() {
    dead_bus_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_->root() / "no-bus").string());
  }

  // A probe that has started, with both pages loaded.
  std::unique_ptr<Probe> start_probe() {
    auto probe = std::make_unique<Probe>(home_->root() / ("probe-" + std::to_string(started_++) + ".log"));
    EXPECT_TRUE(probe->take("ready", kStartTimeout)) << log();
    for (const auto* window : {"main", "indicator"}) {
      const auto loaded = probe->report(window, "loaded", kStartTimeout);
      EXPECT_TRUE(loaded) << window << "\n" << log();
    }
    return probe;
  }
  std::string log() const {
    std::string text;
    for (int i = 0; i < started_; ++i) {
      std::ifstream in(home_->root() / ("probe-" + std::to_string(i) + ".log"));
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  // A later launch of the program: how it ended ("exit code 0"), with what it printed when that is
  // something else.
  std::string launch_again(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{VELKOR_APP_SHELL_PROBE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child =
        velkor::testing::ChildProcess::start({.argv = argv, .log_file = home_->root() / "second.log"});
    if (!child) return child.error();
    const auto status = child->wait_for_exit(kStartTimeout);
    const std::string outcome = status ? status->describe() : "still running";
    return outcome == "exit code 0" ? outcome : outcome + "\n" + child->read_log();
  }

  // The probe's main and indicator windows, once both exist. Both are realized before their pages
  // load, but the probe's requests reach the server when it flushes them, not when it reports.
  static std::optional<std::pair<Window, Window>> windows_of(const Probe& probe, const XWindows& x) {
    std::optional<std::pair<Window, Window>> found;
    eventually(
        [&] {
          const auto main = x.find(probe.pid(), "Velkor");
          const auto indicator = x.find(probe.pid(), "Being viewed");
          if (main && indicator) found = std::pair{*main, *indicator};
          return found.has_value();
        },
        kLineTimeout);
    return found;
  }

  std::unique_ptr<velkor::testing::ScratchHome> home_;
  std::unique_ptr<velkor::testing::DbusSession> bus_;
  std::optional<velkor::testing::ScopedEnv> dead_bus_;
  int started_ = 0;
};

TEST_F(AppShellDesktopTest, BothWindowsStartHiddenAndTheirPagesTalkOverTheBridge) {
  start_bus();
  auto probe = start_probe();
  // Both pages loaded while hidden (start_probe); the query and fragment of a request are dropped,
  // and a file the interface does not have is a 404.
  XWindows x;
  const auto windows = windows_of(*probe, x);
  ASSERT_TRUE(windows);
  const auto [main, indicator] = *windows;
  EXPECT_FALSE(x.mapped(main));
  EXPECT_FALSE(x.mapped(indicator));
  EXPECT_TRUE(x.has_property(main, "_NET_WM_ICON"));
  EXPECT_EQ(x.depth(indicator), 32);  // transparent where the pill is not
  // Both pages in one web process, not one each.
  EXPECT_EQ(web_processes_of(probe->pid()), 1);

  // Each action runs in both pages, since an event reaches every loaded page.
  struct Case {
    const char* action;
    const char* command;  // what reaches on_command, or "" for nothing
    json outcome;
  };
  const std::vector<Case> cases{
      {"call", "hello", {{"resolved", {{"ok", true}, {"value", {{"echo", {{"n", 7}}}}}}}}},
      {"fail",
       "fail",
       {{"resolved",
         {{"ok", false}, {"error", {{"code", "unexpected"}, {"detail", "refused on purpose"}}}}}}},
      {"drop", "dropme", {{"resolved", {{"ok", false}, {"error", "the command gave no answer"}}}}},
      {"malformed", "", nullptr},
  };
  for (const auto& c : cases) {
    probe->send(std::string("emit probe:do {\"action\":\"") + c.action + "\"}");
    for (const std::string window : {"main", "indicator"}) {
      if (*c.command != '\0') {
        EXPECT_TRUE(probe->report(window, c.command)) << c.action << " " << window;
      }
      const auto answered = probe->report(window, "answered");
      ASSERT_TRUE(answered) << c.action << " " << window << "\n" << log();
      if (c.outcome.is_null()) {
        EXPECT_NE(answered->value("rejected", "").find("malformed command message"), std::string::npos)
            << *answered;
      } else {
        EXPECT_EQ(*answered, c.outcome) << c.action << " " << window;
      }
    }
  }
}

TEST_F(AppShellDesktopTest, EventsReachThePagesAndNothingInThemRunsAsCode) {
  start_bus();
  auto probe = start_probe();
  probe->send(R"(emit compute://sessions [{"sessionId":"s-1","viewer":"Ann"}])");
  for (const std::string window : {"main", "indicator"}) {
    EXPECT_EQ(probe->report(window, "event"),
              (json{{"event", "compute://sessions"},
                    {"payload", json::parse(R"([{"sessionId":"s-1","viewer":"Ann"}])")}}))
        << window;
  }
  // A name that tries to close the call, then a payload that is not JSON: the first arrives as a
  // name, the second not at all, and neither calls anything.
  probe->send(R"(emit x");call("pwned",{});(" 1)");
  probe->send(R"(emit bad 1);call("pwned",{})");
  probe->send("emit after null");
  EXPECT_EQ(probe->report("main", "event"), (json{{"event", R"(x");call("pwned",{});(")"}, {"payload", 1}}));
  EXPECT_EQ(probe->report("main", "event"), (json{{"event", "after"}, {"payload", nullptr}}));
  EXPECT_FALSE(probe->saw("command main pwned"));
  EXPECT_FALSE(probe->saw("command indicator pwned"));
}

TEST_F(AppShellDesktopTest, NavigationAwayAndNewWindowsAreRefused) {
  start_bus();
  auto probe = start_probe();
  probe->send(R"(emit probe:do {"action":"navigate"})");
  EXPECT_EQ(probe->report("main", "location"), (json{{"href", "app://ui/index.html#/"}}));
  EXPECT_EQ(probe->report("indicator", "location"), (json{{"href", "app://ui/index.html#/indicator"}}));
  probe->send(R"(emit probe:do {"action":"open"})");
  EXPECT_TRUE(probe->report("main", "opened"));
  probe->drain(1s);
  EXPECT_FALSE(probe->saw("command main loaded"));
  EXPECT_FALSE(probe->saw("command indicator loaded"));
}

TEST_F(AppShellDesktopTest, ClosingHidesAWindowThatKeepsItsPage) {
  start_bus();
  auto probe = start_probe();
  XWindows x;
  const auto windows = windows_of(*probe, x);
  ASSERT_TRUE(windows);
  const auto [main, indicator] = *windows;
  for (const auto& [name, window] : {std::pair{"main", main}, std::pair{"indicator", indicator}}) {
    probe->send(std::string("show ") + name);
    ASSERT_TRUE(eventually([&] { return x.mapped(window); }, kLineTimeout)) << name;
    if (window == main) {
      XSizeHints hints{};
      long supplied = 0;
      ASSERT_NE(XGetWMNormalHints(x.display(), window, &hints, &supplied), 0);
      EXPECT_EQ((std::array{hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
                (std::array{520, 580, 640, 840}));
    }
    ASSERT_TRUE(velkor::testing::x_request_close(DisplayString(x.display()), std::to_string(window)));
    EXPECT_TRUE(eventually([&] { return !x.mapped(window); }, kLineTimeout)) << name;
    probe->send(std::string("show ") + name);
    EXPECT_TRUE(eventually([&] { return x.mapped(window); }, kLineTimeout)) << name;
  }
  probe->send("emit still-there 1");
  EXPECT_TRUE(probe->report("main", "event"));
  EXPECT_TRUE(probe->report("indicator", "event"));
  EXPECT_FALSE(probe->saw("command main loaded"));

  probe->send("focus main");
  EXPECT_TRUE(probe->take("focus main"));
}

TEST_F(AppShellDesktopTest, TheIndicatorIsSizedPlacedAndKnowsItsMonitor) {
  start_bus();
  auto probe = start_probe();
  XWindows x;
  const auto windows = windows_of(*probe, x);
  ASSERT_TRUE(windows);
  const Window indicator = windows->second;
  probe->send("move indicator 100 200");
  probe->send("show indicator");
  ASSERT_TRUE(eventually([&] { return x.mapped(indicator); }, kLineTimeout));
  EXPECT_TRUE(eventually(
      [&] {
        return x.geometry(indicator) == std::array{100, 200, 340, 56};
      },
      kLineTimeout))
      << x.geometry(indicator)[0] << "," << x.geometry(indicator)[1] << " " << x.geometry(indicator)[2] << "x"
      << x.geometry(indicator)[3];
  probe->send("size indicator 44 44");
  EXPECT_TRUE(eventually(
      [&] {
        return x.geometry(indicator) == std::array{100, 200, 44, 44};
      },
      kLineTimeout))
      << x.geometry(indicator)[2] << "x" << x.geometry(indicator)[3];

  // The shared screen's primary monitor LEFT, 1920x1080+0+0. (Its second monitor has no RandR output
  // of its own, and GDK 3 counts only monitors with one.)
  const json left{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1.0}};
  probe->send("monitor indicator");
  EXPECT_EQ(json::parse(probe->take("monitor indicator ").value_or("null")), left);
  EXPECT_EQ(json::parse(probe->take("monitor ready ").value_or("null")), left);  // asked on the main thread
  probe->send("primary");
  EXPECT_EQ(json::parse(probe->take("monitor primary ").value_or("null")), left);
}

TEST_F(AppShellDesktopTest, AFailingSetupEndsTheRunWithItsError) {
  start_bus();
  const velkor::testing::ScopedEnv fails("VELKOR_PROBE_SETUP_FAILS", "1");
  Probe probe(home_->root() / "probe.log");
  EXPECT_EQ(probe.take("error ", kStartTimeout), "setup failed: refused on purpose");
  EXPECT_EQ(probe.wait_exit(20s), 70);
}

// With a session bus the instance is the bus name; without one, the lock file and socket.
class AppShellInstanceTest : public AppShellDesktopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AppShellInstanceTest, ALaterLaunchHandsItsArgumentsOverAndEndsWithZero) {
  const bool with_bus = GetParam();
  if (with_bus) {
    start_bus();
  } else {
    no_bus();
  }
  auto probe = start_probe();
  EXPECT_EQ(launch_again({"--autostart", "two words"}), "exit code 0");
  const auto second = probe->take("second ");
  ASSERT_TRUE(second) << log();
  EXPECT_EQ(json::parse(*second), (json{VELKOR_APP_SHELL_PROBE_PATH, "--autostart", "two words"}));
  EXPECT_FALSE(probe->saw("ready"));
  // Only the running instance was told it is one: the later launch ended before.
  EXPECT_TRUE(probe->saw("running instance"));
  std::ifstream later(home_->root() / "second.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(later), {}).find("running instance"),
            std::string::npos);

  if (!with_bus) {
    // A running instance that died leaves its socket behind; the next launch takes over.
    probe->kill_now();
    probe = start_probe();
    EXPECT_EQ(launch_again({"again"}), "exit code 0");
    EXPECT_TRUE(probe->take("second "));
  }
  probe->send("exit 3");
  EXPECT_TRUE(probe->take("run 3"));
  EXPECT_EQ(probe->wait_exit(20s), 3) << log();
}

INSTANTIATE_TEST_SUITE_P(Bus, AppShellInstanceTest, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "WithSessionBus" : "WithoutSessionBus";
});

}  // namespace
}  // namespace velkor::platform
