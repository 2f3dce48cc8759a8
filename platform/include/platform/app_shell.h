#pragma once

// The desktop application shell: the one running instance per user, the main loop on the main
// thread, the two windows with their web views over the embedded interface, and the command and event
// bridge to the pages in them. Code above the platform layer reaches windows only through this.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::platform {

// The two windows of the application; their labels are "main" and "indicator".
enum class ShellWindow { kMain, kIndicator };

std::string_view shell_window_label(ShellWindow window);

// A monitor's work area (its rectangle less panels and docks) in pixels of the virtual screen, as the
// window system places windows, and the monitor's scale factor.
struct MonitorWorkArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;

  bool operator==(const MonitorWorkArea&) const = default;
};

// One file of the interface as the shell serves it.
struct ShellAsset {
  std::string mime_type;
  std::string bytes;
};

// The answer to one call of a page, given exactly once, from any thread: `ok` with the JSON text of
// the value, or not `ok` with the JSON text of the error (a {code, detail} object or a plain string).
using ShellReply = std::function<void(bool ok, std::string json)>;

// The shell could not start (no display, no registration, no single instance), or one of the
// caller's hooks failed; the detail is the whole sentence ("setup failed: ...").
enum class AppShellErrorKind { kNotStarted, kHookFailed };
std::string_view kind_text(AppShellErrorKind kind);
using AppShellError = common::Error<AppShellErrorKind>;

struct ShellConfig {
  // The application identifier: one running instance per user and identifier.
  std::string application_id;
  // The main window's title.
  std::string product_name;
  // The window icon, as PNG bytes; empty: none.
  std::string window_icon_png;
  // Serves the interface to both windows under app://ui/: the URL path ("/index.html"), query and
  // fragment dropped, to the file; nothing gives a 404. Called on the main thread.
  std::function<std::optional<ShellAsset>(std::string_view path)> serve;
  // Every call a page of either window makes: the calling window, the command's name, its arguments
  // (JSON text of an object). Called on the main thread; the reply may come later, from any thread.
  // Calls from anything but the application's own pages never get here.
  std::function<void(ShellWindow window, std::string name, std::string args_json, ShellReply reply)>
      on_command;
  // A window gained the keyboard focus. Main thread.
  std::function<void(ShellWindow window)> on_focus_in;
  // This launch became the running instance: called once on the main thread before the loop, the
  // windows and any line the shell logs; a launch that hands over never calls it. A failure ends the
  // run (fatal).
  std::function<std::expected<void, AppShellError>()> on_running_instance;
  // A later launch of the program handed over its argument list (the program path first). Main thread.
  std::function<void(std::vector<std::string> arguments)> on_second_instance;
  // The setup hook: called once on the main thread when the loop is ready and both windows exist,
  // hidden. A failure ends the run (fatal).
  std::function<std::expected<void, AppShellError>()> on_ready;
};

// Every method but `run` may be called from any thread: window requests are carried out on the main
// thread (the caller does not wait for them unless said), and a failure of one is dropped.
class AppShell {
 public:
  virtual ~AppShell() = default;

  // Main thread only. Becomes the running instance, or hands `arguments` to the running one and
  // returns 0 at once (an error when the running one cannot be reached). Otherwise creates both
  // windows (hidden), calls `on_ready` and runs the loop until `exit`; returns the exit code. A
  // failure to start the loop (no display among them) or of `on_ready` is returned as an error.
  virtual std::expected<int, AppShellError> run(std::vector<std::string> arguments) = 0;

  // Ends the loop; `run` returns `code`.
  virtual void exit(int code) = 0;

  // Runs `task` on the main thread, soon.
  virtual void post(std::function<void()> task) = 0;

  // Delivers an event (name, JSON text of the payload) to the page of every window that listens for it
  // now; nothing is kept for later.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  virtual void show(ShellWindow window) = 0;
  virtual void hide(ShellWindow window) = 0;
  // Brings a minimised window back.
  virtual void unminimize(ShellWindow window) = 0;
  virtual void focus(ShellWindow window) = 0;
  // The window's inner size in logical pixels.
  virtual void set_size(ShellWindow window, std::int32_t width, std::int32_t height) = 0;
  // The window's top-left corner, in the coordinates of MonitorWorkArea.
  virtual void move(ShellWindow window, std::int32_t x, std::int32_t y) = 0;

  // The work area of the monitor the window is on, and of the primary monitor; nothing when there is
  // none. These wait for the main thread's answer (at once when called on it).
  virtual std::optional<MonitorWorkArea> current_monitor(ShellWindow window) = 0;
  virtual std::optional<MonitorWorkArea> primary_monitor() = 0;

  // The shell of this platform. Build it on the main thread, before anything else touches GTK.
  static std::unique_ptr<AppShell> create(ShellConfig config);
};

}  // namespace velkor::platform
