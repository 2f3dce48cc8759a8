#pragma once

// The running application: what the run builds before the shell's loop starts, what setup adds once
// the loop is ready, and what every command, forwarder and task reaches for the life of the process.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_types.h"

namespace velkor::platform {
class AppShell;
}
namespace velkor::runtime {
class Runtime;
class Clock;
}  // namespace velkor::runtime
namespace velkor::desktop_core {
class ComputeSupervisor;
}

namespace velkor::app {

namespace updater {
class AppUpdateChecker;
}
class AutostartSync;
struct TrayContext;

// The program's version, as the configuration carries it (and the supervisor reports it).
inline constexpr std::string_view kApplicationVersion = kAppVersion;
inline constexpr std::string_view kApplicationId = "com.velkor.desktop";
inline constexpr std::string_view kProductName = "Velkor";
// Launched at login: the window stays hidden.
inline constexpr std::string_view kAutostartArgument = "--autostart";

struct Application {
  // This process's arguments, the program path first.
  std::vector<std::string> arguments;
  platform::AppShell* shell = nullptr;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  // Whether this launch is the running instance; a later launch hands its arguments over and ends
  // without it, having logged nothing.
  bool running_instance = false;

  // Filled by setup, in this order; the shell's calls and hooks find them there.
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor;
  std::shared_ptr<updater::AppUpdateChecker> checker;
  std::shared_ptr<TrayContext> tray;
  std::shared_ptr<AutostartSync> autostart;
  CommandContext commands;
};

// True when one of `arguments` is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& arguments);

// The setup hook: loads the settings files, builds and registers the supervisor and the update
// checker, shows the main window unless launched at login, builds the tray, then starts the
// supervisor, the forwarders, the live-session task and the update loop. A failure ends the start.
std::expected<void, std::string> setup(Application& app);

// The program's run: the GStreamer runtime, the log files, the run time and the shell with setup as
// its hook. Answers the exit code; a fatal failure of the start is logged and answers 1.
int run_application(std::vector<std::string> arguments);

}  // namespace velkor::app
