// The application shell with a canned interface, for the shell's desktop tests (GTK starts once per
// process, so each test runs the shell in a process of its own).
//
// Standard output, one line per happening:
//   ready | monitor ready <primary monitor> | command <window> <name> <args> | focus <window> | second
//   <arguments as a JSON array> | monitor <window> <JSON or none> | run <exit code> | error <text>
// Standard input, one request per line, carried out from a thread that is not the main one:
//   show|hide|focus|unminimize <window> | size <window> <w> <h> | move <window> <x> <y> |
//   monitor <window> | primary | emit <event> <payload JSON> | exit <code>
// The page reports back through commands: "loaded" when it starts, "event" for every event it
// hears, and the outcome of each "probe:do" event's action (see kPageScript).
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_shell.h"

namespace {

using velkor::platform::AppShell;
using velkor::platform::AppShellError;
using velkor::platform::AppShellErrorKind;
using velkor::platform::MonitorWorkArea;
using velkor::platform::ShellAsset;
using velkor::platform::ShellConfig;
using velkor::platform::ShellWindow;

constexpr const char* kIndexPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><script>)"
    R"(addEventListener('error', (e) => webkit.messageHandlers.velkor.postMessage()"
    R"({ name: 'page-error', args: { message: String(e.message ?? e) } }), true);)"
    R"(</script><script type="module" src="/app.js"></script></head>)"
    R"(<body style="background: transparent"></body></html>)";

// A 2x2 PNG, so that the window gets an icon.
constexpr char kIconPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06"
    "\x00"
    "\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x84\x41\x08\x0c"
    "\x01"
    "\x45\xcc\x07\xf9\xca\x27\x19\xcf\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The page: calls through the bridge the way the interface does and reports every outcome.
constexpr const char* kPageScript = R"JS(
const bridge = window.webkit.messageHandlers.velkor;
const call = (name, args) => bridge.postMessage({ name, args });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));
const actions = {
  call: async () => call('answered', await outcome(call('hello', { n: 7 }))),
  fail: async () => call('answered', await outcome(call('fail', {}))),
  drop: async () => call('answered', await outcome(call('dropme', {}))),
  malformed: async () => call('answered', await outcome(bridge.postMessage('not a call'))),
  navigate: () => {
    location.href = 'http://127.0.0.1:9/elsewhere';
    setTimeout(() => call('location', { href: location.href }), 300);
  },
  open: () => call('opened', { isNull: window.open('app://ui/index.html#/other') === null }),
};
window.__velkorEvent = (event, payload) => {
  call('event', { event, payload });
  if (event === 'probe:do') actions[payload.action]?.();
};
const data = await fetch('/data.json?drop=me#and-me').then((r) => r.text());
const missing = await fetch('/missing.js').then((r) => r.status);
call('loaded', { page: location.hash, data, missing });
)JS";

// Set: the setup hook fails.
constexpr const char* kSetupFailsVariable = "VELKOR_PROBE_SETUP_FAILS";

std::mutex out_mutex;
// Never destroyed: the reader of standard input is detached and may be blocked in it when the
// process ends.
AppShell* shell = nullptr;

void report(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::optional<ShellWindow> window_named(const std::string& name) {
  if (name == "main") return ShellWindow::kMain;
  if (name == "indicator") return ShellWindow::kIndicator;
  return std::nullopt;
}

std::string describe(const std::optional<MonitorWorkArea>& area) {
  if (!area) return "none";
  return nlohmann::json{{"left", area->left},
                        {"top", area->top},
                        {"width", area->width},
                        {"height", area->height},
                        {"scale", area->scale}}
      .dump();
}

void carry_out(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb;
  if (verb == "primary") return report("monitor primary " + describe(shell->primary_monitor()));
  if (verb == "exit") {
    int code = 0;
    in >> code;
    return shell->exit(code);
  }
  if (verb == "emit") {
    std::string event, payload;
    in >> event;
    std::getline(in >> std::ws, payload);
    return shell->emit(event, payload);
  }
  in >> name;
  const auto window = window_named(name);
  if (!window) return report("error unknown window " + name);
  std::int32_t a = 0, b = 0;
  if (verb == "show") shell->show(*window);
  if (verb == "hide") shell->hide(*window);
  if (verb == "focus") shell->focus(*window);
  if (verb == "unminimize") shell->unminimize(*window);
  if (verb == "size" && in >> a >> b) shell->set_size(*window, a, b);
  if (verb == "move" && in >> a >> b) shell->move(*window, a, b);
  if (verb == "monitor") report("monitor " + name + " " + describe(shell->current_monitor(*window)));
}

}  // namespace

int main(int argc, char** argv) {
  std::mutex threads_mutex;
  std::vector<std::thread> repliers;
  ShellConfig config;
  config.application_id = "com.velkor.desktop";
  config.product_name = "Velkor";
  config.window_icon_png.assign(kIconPng, sizeof kIconPng - 1);
  config.serve = [](std::string_view path) -> std::optional<ShellAsset> {
    if (path == "/index.html") return ShellAsset{"text/html", kIndexPage};
    if (path == "/app.js") return ShellAsset{"text/javascript", kPageScript};
    if (path == "/data.json") return ShellAsset{"application/json", R"({"served":true})"};
    return std::nullopt;
  };
  config.on_command = [&](ShellWindow window, std::string name, std::string args,
                          velkor::platform::ShellReply reply) {
    report("command " + std::string(shell_window_label(window)) + " " + name + " " + args);
    if (name == "dropme") return;
    if (name == "fail") return reply(false, R"({"code":"unexpected","detail":"refused on purpose"})");
    if (name != "hello") return reply(true, "null");
    // Answered later and from another thread, as the asynchronous commands are.
    std::lock_guard lock(threads_mutex);
    repliers.emplace_back([reply, args] { reply(true, R"({"echo":)" + args + "}"); });
  };
  config.on_focus_in = [](ShellWindow window) { report("focus " + std::string(shell_window_label(window))); };
  config.on_second_instance = [](std::vector<std::string> arguments) {
    report("second " + nlohmann::json(arguments).dump());
  };
  config.on_running_instance = []() -> std::expected<void, AppShellError> {
    report("running instance");
    return {};
  };
  // The monitor query on the main thread itself, which must not wait for the main thread.
  config.on_ready = []() -> std::expected<void, AppShellError> {
    if (std::getenv(kSetupFailsVariable) != nullptr)
      return velkor::common::fail(AppShellErrorKind::kHookFailed, "refused on purpose");
    report("ready");
    report("monitor ready " + describe(shell->primary_monitor()));
    return {};
  };

  shell = AppShell::create(std::move(config)).release();
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) carry_out(line);
  }).detach();
  const auto result = shell->run(std::vector<std::string>(argv, argv + argc));
  {
    std::lock_guard lock(threads_mutex);
    for (auto& thread : repliers) thread.join();
  }
  if (!result) {
    report("error " + result.error().text());
    return 70;
  }
  report("run " + std::to_string(*result));
  return *result;
}
