// The program's run: everything before the shell's loop, the loop, and the run time's end after it.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "common/log.h"
#include "common/panic.h"
#include "platform/app_dirs.h"
#include "platform/app_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/asset_table.h"
#include "shell/permission_table.h"
#include "shell/serve_interface.h"
#include "startup/application.h"
#include "startup/gstreamer_runtime.h"
#include "startup/page_calls.h"
#include "tray/quit.h"
#include "tray/show_main_window.h"
#include "tray/tray_icons.h"
#include "updater/app_update_checker.h"

namespace velkor::app {

namespace {

constexpr std::string_view kLogTarget = "velkor_desktop_app_lib";
// The context is built on a thread of its own with a generous stack, as the shell's generated code
// once needed; it is small now, but the thread keeps its build off the main thread's stack.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The built-in configuration the shell is given: identity, icon and the embedded interface.
struct ApplicationContext {
  std::string application_id{kApplicationId};
  std::string product_name{kProductName};
  std::string window_icon_png;
  const AssetTable* assets = nullptr;
};

ApplicationContext generate_context() {
  ApplicationContext context;
  context.window_icon_png = std::string(app_icon_256_png());
  context.assets = &AssetTable::embedded();
  return context;
}

void* build_context(void* out) {
  *static_cast<std::optional<ApplicationContext>*>(out) = generate_context();
  return nullptr;
}

// Builds the context on its own named thread with an 8 MiB stack and waits for it.
ApplicationContext context_on_its_own_thread() {
  std::optional<ApplicationContext> context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int made = pthread_create(&thread, &attributes, build_context, &context);
  pthread_attr_destroy(&attributes);
  if (made != 0)
    common::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(made));
  pthread_setname_np(thread, "generate-context");
  pthread_join(thread, nullptr);
  return std::move(*context);
}

platform::ShellConfig shell_config(Application& app, const ApplicationContext& context) {
  platform::ShellConfig config;
  config.application_id = context.application_id;
  config.product_name = context.product_name;
  config.window_icon_png = context.window_icon_png;
  config.serve = [assets = context.assets](std::string_view path) { return serve_interface(*assets, path); };
  config.on_command = [&app](platform::ShellWindow window, std::string name, std::string args,
                             platform::ShellReply reply) {
    // The shell hands over calls of the application's own pages only.
    const ShellCallAdmission admission = [](std::string_view key,
                                            std::string_view label) -> std::optional<std::string> {
      auto admitted = admit_plugin_command(key, label, true);
      if (admitted) return std::nullopt;
      return admitted.error();
    };
    handle_page_call(app.commands, admission, window, name, args, std::move(reply));
  };
  config.on_focus_in = [&app](platform::ShellWindow window) {
    if (window != platform::ShellWindow::kMain || !app.checker) return;
    runtime::spawn_detached(app.runtime->executor(), app.checker->focus_update_check());
  };
  config.on_second_instance = [&app](std::vector<std::string> arguments) {
    if (!launched_at_login(arguments)) show_main_window(*app.shell);
  };
  // A later launch hands over before this, so it neither opens the log file nor writes to it.
  config.on_running_instance = [&app]() -> std::expected<void, platform::AppShellError> {
    common::LogOptions log_options;
    if (auto log_dir = platform::app_log_dir()) log_options.log_dir = *log_dir;
    if (auto logging = common::init_logging(log_options); !logging) {
      return common::fail(platform::AppShellErrorKind::kHookFailed,
                          "the log file could not be opened: " + logging.error().text());
    }
    app.running_instance = true;
    return {};
  };
  config.on_ready = [&app]() -> std::expected<void, platform::AppShellError> {
    if (auto ready = setup(app); !ready)
      return common::fail(platform::AppShellErrorKind::kHookFailed, std::move(ready.error()));
    return {};
  };
  return config;
}

}  // namespace

int run_application(std::vector<std::string> arguments) {
  configure_gstreamer_runtime();

  const ApplicationContext context = context_on_its_own_thread();
  runtime::Runtime runtime;
  Application app;
  app.arguments = arguments;
  app.runtime = &runtime;
  app.clock = std::make_shared<runtime::SystemClock>();
  auto shell = platform::AppShell::create(shell_config(app, context));
  app.shell = shell.get();

  // A stop signal (Ctrl+C in a terminal, the session's end) quits the way the tray's Quit does, so the
  // daemon says goodbye to the platform.
  boost::asio::signal_set stop_signals(runtime.executor(), SIGINT, SIGTERM);
  stop_signals.async_wait([&app](const boost::system::error_code& error, int) {
    if (error) return;
    if (app.tray)
      request_quit(app.tray);
    else
      app.shell->exit(0);
  });

  auto code = shell->run(std::move(arguments));
  if (!code) common::panic("the application could not run: " + code.error().text());
  // The daemon was stopped by the quit before the loop ended; what is left (suspended forwarders,
  // the windows) goes with the process, as it would at the loop's own end of the process.
  if (app.running_instance) {
    common::logger(kLogTarget)
        ->info(common::log_fields("the application exits", {{"code", std::to_string(*code)}}));
    common::logger(kLogTarget)->flush();
  }
  std::fflush(nullptr);
  std::_Exit(*code);
}

}  // namespace velkor::app
