// The setup hook: runs once on the main thread when the shell's loop is ready and both windows exist,
// hidden, so nothing a page asks can reach the supervisor or the checker before they are here.

#include <algorithm>
#include <filesystem>
#include <utility>

#include "client_core/api_origin.h"
#include "commands/container_engine.h"
#include "commands/forward_events.h"
#include "common/log.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/local_policy/local_policy.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/desktop_host_access.h"
#include "platform/app_dirs.h"
#include "platform/app_shell.h"
#include "platform/autostart_entry.h"
#include "platform/opener.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/sync_autostart.h"
#include "startup/application.h"
#include "tray/live_sessions_task.h"
#include "tray/quit.h"
#include "tray/show_main_window.h"
#include "tray/tray_context.h"
#include "tray/tray_icons.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"
#include "tray/update_item.h"
#include "updater/app_update_checker.h"
#include "updater/build_swap.h"
#include "updater/updater_settings.h"

namespace velkor::app {

namespace {

constexpr std::string_view kUpdaterLogTarget = "velkor_desktop_app_lib::updater";
constexpr std::string_view kStateFileName = "compute-state.json";

// Builds the supervisor over three files in data_dir: the state file, whose store is paired with a
// keyring seed store, the local policy and the preferences. Policy and preferences are loaded
// here, before the supervisor is constructed, so it begins with their values.
std::shared_ptr<desktop_core::ComputeSupervisor> build_supervisor(const Application& app,
                                                                  const std::filesystem::path& data_dir) {
  auto store = std::make_shared<compute_core::ComputeStateStore>(
      data_dir / kStateFileName, std::make_shared<compute_core::KeyringSeedStore>());
  const auto policy_path = data_dir / compute_core::kLocalPolicyFileName;
  const auto preferences_path = data_dir / desktop_core::kAppPreferencesFileName;
  auto& runtime = *app.runtime;
  // The values are given by position, so their order must follow that of SupervisorOptions; the
  // two fields assigned below go by name.
  desktop_core::SupervisorOptions options{runtime.executor(),
                                          &runtime.blocking(),
                                          std::move(store),
                                          app.clock,
                                          platform::Opener::create(),
                                          client_core::resolve_api_origin(std::nullopt),
                                          policy_path,
                                          compute_core::load_local_policy(policy_path),
                                          std::string(kApplicationVersion)};
  options.preferences = std::make_shared<desktop_core::PreferencesHandle>(
      preferences_path, desktop_core::load_app_preferences(preferences_path));
  options.host_access = desktop_core::desktop_host_access(runtime.executor(), runtime.blocking(), app.clock);
  return std::make_shared<desktop_core::ComputeSupervisor>(std::move(options));
}

// Needs app.supervisor to be set: the live-session list is taken from it at once, and the restart
// step keeps it.
std::shared_ptr<updater::AppUpdateChecker> build_checker(const Application& app) {
  updater::AppUpdaterOptions options;
  options.current_version = std::string(kApplicationVersion);
  options.settings = updater::read_updater_settings();
  // Without it no build can be swapped in: an install then fails with its reason.
  if (auto executable = updater::running_executable()) {
    options.executable = *executable;
    // The build an update replaced is kept until its successor runs: this one.
    if (auto removed = updater::remove_previous_build(*executable); !removed) {
      // A failed removal is only logged. The checker is still built, with the executable already
      // set.
      common::logger(kUpdaterLogTarget)
          ->warn(common::log_fields("the previous build could not be removed", {{"error", removed.error()}}));
    }
  }
  options.live_sessions = app.supervisor->live_sessions();
  options.clock = app.clock;
  options.restart = updater::restart_by_exec(app.supervisor, app.arguments);
  return updater::AppUpdateChecker::create(std::move(options));
}

// Runs after app.tray and app.shell are set: the callables copy these pointers now, and a null
// tray copied here would stay null when a quit is requested later.
AppHandle app_handle(Application& app) {
  AppHandle handle;
  handle.executor = app.runtime->executor();
  handle.opener = platform::Opener::create();
  // The folder is looked up at each call, not once here, and a platform error is reduced to its
  // text.
  handle.log_dir = []() -> std::expected<std::filesystem::path, std::string> {
    auto dir = platform::app_log_dir();
    if (!dir) return std::unexpected(dir.error().text());
    return std::move(*dir);
  };
  // The callable captures the shell's raw pointer and not app, so the shell must outlive the
  // handle.
  platform::AppShell* shell = app.shell;
  handle.show_main_window = [shell] { show_main_window(*shell); };
  handle.request_quit = [tray = app.tray] { request_quit(tray); };
  handle.engine_socket = [] { return local_engine_socket(); };
  return handle;
}

// The forwarders' steps: the desktop side of each value, applied before the interface hears of it.
ForwarderSteps forwarder_steps(const Application& app) {
  // The steps hold their own copies of the shared pointers because the forwarders keep them after
  // setup has returned. Tray and autostart must therefore exist before this is called.
  ForwarderSteps steps;
  auto supervisor = app.supervisor;
  auto tray = app.tray;
  auto autostart = app.autostart;
  platform::AppShell* shell = app.shell;
  // The autostart sync is given the supervisor and not the value that arrived; only the settings
  // item is set from the status itself.
  steps.status = [supervisor, tray, autostart](const compute_core::ComputeStatus& status) {
    autostart->sync_autostart(*supervisor);
    apply_settings_item(*tray, status);
  };
  // Only a list with requests in it raises the window; a change to an empty list leaves it as it
  // is.
  steps.consent = [shell](const std::vector<desktop_core::ConsentRequest>& pending) {
    if (!pending.empty()) show_main_window(*shell);
  };
  steps.preferences = [supervisor, autostart](const desktop_core::AppPreferences&) {
    autostart->sync_autostart(*supervisor);
  };
  // This watch brings the reachability alone, so the session count is taken from the tray context
  // to keep the other half of the status unchanged.
  steps.reachability = [tray](const compute_core::Reachability& reachability) {
    update_tray_status(*tray, live_session_count(*tray), reachability);
  };
  steps.update = [tray](const UpdateState&) { update_tray_update_item(*tray); };
  // The live-session task keeps the sessions event, the tray and the indicator in step itself.
  steps.forward_sessions = false;
  return steps;
}

}  // namespace

// Looks for the exact argument anywhere in the list. It is the same constant that setup writes
// into the autostart entry, so the two agree.
bool launched_at_login(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, kAutostartArgument) != arguments.end();
}

// Builds the parts in the order of their dependencies: supervisor, checker, tray, autostart,
// command context, then the tasks that use them. Both error returns come before this function
// spawns its first task, but after a tray failure app already holds the supervisor, the checker
// and the partly filled tray context.
std::expected<void, std::string> setup(Application& app) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected("no application data folder: " + data_dir.error().text());

  app.supervisor = build_supervisor(app, *data_dir);
  app.checker = build_checker(app);

  // Stands before the tray is built, so on a normal start the window is already shown if the tray
  // then fails.
  if (!launched_at_login(app.arguments)) show_main_window(*app.shell);

  // The context is filled before build_tray, because a click on the finished icon leads to code
  // that uses the shell, the executor and install_update without checking the first two.
  app.tray = std::make_shared<TrayContext>();
  app.tray->shell = app.shell;
  app.tray->executor = app.runtime->executor();
  app.tray->supervisor = app.supervisor;
  app.tray->checker = app.checker;
  app.tray->default_icon_png = std::string(app_icon_png());
  // Captures the checker and the executor, not the context: a context that owned a function
  // holding the context itself would never be freed.
  app.tray->install_update = [checker = app.checker, executor = app.runtime->executor()] {
    runtime::spawn_detached(executor, checker->tray_install_task());
  };
  if (auto built = build_tray(app.tray); !built)
    return std::unexpected("the tray could not be built: " + built.error());
  // Named after the product; the session starts the program with --autostart, which keeps it hidden.
  app.autostart = std::make_shared<AutostartSync>(platform::AutostartEntry::create(
      {.name = std::string(kProductName), .executable = {}, .arguments = {std::string(kAutostartArgument)}}));
  app.commands = CommandContext{app_handle(app), app.supervisor, app.checker};

  const auto executor = app.runtime->executor();
  // Setup does not wait for the start to finish. The supervisor is a parameter and not a capture
  // because parameters are copied into the coroutine's frame, while captures live in this
  // temporary lambda and would be gone when the coroutine resumes later.
  runtime::spawn_detached(
      executor,
      [](std::shared_ptr<desktop_core::ComputeSupervisor> supervisor) -> boost::asio::awaitable<void> {
        co_await supervisor->start();
      }(app.supervisor));
  platform::AppShell* shell = app.shell;
  // Copies the shell's pointer, since the forwarders keep the emitter after this function's locals
  // are gone.
  const EventEmitter emit = [shell](std::string_view event, const std::string& payload) {
    shell->emit(event, payload);
  };
  auto steps = forwarder_steps(app);
  // The six supervisor forwarders, the live-session task, then the update forwarder and its loop.
  forward_interface_events(executor, *app.supervisor, nullptr, emit, steps);
  // The task reads the supervisor and the shell from the context without a null check, so both
  // must be set by now.
  spawn_live_sessions_task(app.tray, app.clock);
  // Moves the update step out of steps, so it must stay after forward_interface_events, which is
  // given steps as a whole.
  forward_watch(executor, app.checker->watch(), kUpdateEvent, std::move(steps.update), emit);
  runtime::spawn_detached(executor, app.checker->update_loop());
  return {};
}

}  // namespace velkor::app
