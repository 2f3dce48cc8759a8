/*
 * Replaces the desktop shell and the tray icon with objects that turn calls into text lines, each
 * object appending to a log of its own. A test either copies a log with lines() and leaves it
 * growing, or empties it with take() so that the next comparison starts from nothing. The log
 * locks itself, because tray code may write from the runtime's threads while the test reads. Order
 * is kept within one log, but not between the shell's log and the icon's.
 */
#pragma once
// A shell and a tray icon that record what they are asked, one line a call, so that tests compare
// whole sequences.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_shell.h"
#include "platform/tray_icon.h"
#include "tray/tray_icons.h"

namespace velkor::app::test {

class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Reads and empties under one lock, so a line added by another thread lands either in this
  // result or in the next one and is not lost between the two.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeShell final : public platform::AppShell {
 public:
  std::expected<int, platform::AppShellError> run(std::vector<std::string>) override { return 0; }
  void exit(int code) override { log.add("exit " + std::to_string(code)); }
  // Runs the task on the caller's thread before returning, so work posted to the shell is already
  // in the log when post comes back.
  void post(std::function<void()> task) override { task(); }
  void emit(std::string_view event, std::string payload_json) override {
    log.add("emit " + std::string(event) + " " + payload_json);
  }
  void show(platform::ShellWindow window) override { log.add("show " + label(window)); }
  void hide(platform::ShellWindow window) override { log.add("hide " + label(window)); }
  void unminimize(platform::ShellWindow window) override { log.add("unminimize " + label(window)); }
  void focus(platform::ShellWindow window) override { log.add("focus " + label(window)); }
  void set_size(platform::ShellWindow window, std::int32_t width, std::int32_t height) override {
    log.add("size " + label(window) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void move(platform::ShellWindow window, std::int32_t x, std::int32_t y) override {
    log.add("move " + label(window) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  std::optional<platform::MonitorWorkArea> current_monitor(platform::ShellWindow) override { return current; }
  std::optional<platform::MonitorWorkArea> primary_monitor() override { return primary; }

  // What the monitor queries return; unset means no monitor. These two have no lock, unlike the
  // log, so set them before other threads use the shell.
  std::optional<platform::MonitorWorkArea> current;
  std::optional<platform::MonitorWorkArea> primary;
  CallLog log;

 private:
  // Any window other than the main one is logged as the indicator.
  static std::string label(platform::ShellWindow window) {
    return window == platform::ShellWindow::kMain ? "main" : "indicator";
  }
};

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(std::string default_png = std::string(app_icon_png()))
      : default_(std::move(default_png)) {}

  void set_tooltip(std::string text) override { log.add("tooltip " + text); }
  void set_icon(std::string png) override { log.add("icon " + icon_name(png)); }
  void set_item_text(std::string_view id, std::string text) override {
    log.add("text " + std::string(id) + " " + text);
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    log.add("enabled " + std::string(id) + " " + (enabled ? "1" : "0"));
  }

  // Names an image by comparing its bytes, so that logs stay readable. The default is compared
  // first and wins if two images are equal; bytes that match none of the three give "none" when
  // empty and "other" otherwise.
  std::string icon_name(std::string_view png) const {
    if (png == default_) return "default";
    if (png == viewed_icon_png()) return "viewed";
    if (png == unreachable_icon_png()) return "unreachable";
    return png.empty() ? "none" : "other";
  }

  CallLog log;

 private:
  std::string default_;
};

}  // namespace velkor::app::test
