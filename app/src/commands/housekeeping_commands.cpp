// The commands of the machine and settings screens that are about this application itself: the
// version, what this platform offers, opening things outside the application, the main window,
// quitting, and the updater.

#include <string>

#include "client_core/api_origin.h"
#include "commands/command_errors.h"
#include "commands/commands.h"
#include "commands/container_engine.h"
#include "commands/update_checker.h"

namespace velkor::app {

namespace {

// Shared last step of the commands that open something outside the application. A missing opener
// and an opener that fails answer the same code and differ only in the detail text.
CommandOutcome open_with_system(const CommandContext& context, std::string_view target) {
  if (!context.app.opener) {
    return std::unexpected(CommandRejection::of(
        command_error_from_command(CommandFailure::kOpenerFailed, "no opener is available")));
  }
  auto opened = context.app.opener->open_url(target);
  if (!opened) {
    return std::unexpected(CommandRejection::of(
        command_error_from_command(CommandFailure::kOpenerFailed, opened.error().text())));
  }
  return nullptr;
}

}  // namespace

CommandOutcome capture_permissions(const CommandContext&, const CommandArgs&) {
  // X11 lets every client of the display capture it and inject input.
  return nlohmann::ordered_json{{"screen_recording", true}, {"accessibility", true}};
}

CommandOutcome container_engine(const CommandContext& context, const CommandArgs&) {
  // The hook is optional; without it the denial check gets an empty path.
  const auto socket = context.app.engine_socket ? context.app.engine_socket() : std::filesystem::path{};
  return nlohmann::ordered_json{
      {"name", kContainerEngineName}, {"or_another", true}, {"denied", engine_socket_denied(socket)}};
}

CommandOutcome app_version(const CommandContext& context, const CommandArgs&) {
  return context.app.version;
}

// Ends in a rejection on every path: an unreadable pane is refused as a bad argument, and a valid
// one answers that there is no such settings pane, with the pane's name as detail.
CommandOutcome open_permission_settings(const CommandContext&, const CommandArgs& args) {
  auto pane = args.pane("pane");
  if (!pane) return std::unexpected(std::move(pane.error()));
  return std::unexpected(CommandRejection::of(
      command_error_from_command(CommandFailure::kNoPermissionPane, permission_pane_name(*pane))));
}

CommandOutcome open_plans(const CommandContext& context, const CommandArgs& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(std::move(url.error()));
  // The check hands back the address to open, and that result, not the caller's raw text, goes to
  // the opener. Anything it does not accept is refused before the opener is involved.
  auto billing = client_core::is_console_billing_url(*url);
  if (!billing) {
    return std::unexpected(CommandRejection::of(command_error_from_command(CommandFailure::kNotBillingPage)));
  }
  return open_with_system(context, *billing);
}

CommandOutcome open_engine_install(const CommandContext& context, const CommandArgs&) {
  // Trailing slashes are cut one at a time, so an origin ending in "//" loses both before the path
  // is appended. The emptiness test must come first, since back() on an empty view is undefined.
  std::string_view origin = context.app.docs_origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return open_with_system(context, std::string(origin) + std::string(kEngineInstallPath));
}

CommandOutcome open_log_dir(const CommandContext& context, const CommandArgs&) {
  // Two different failures share one code here: no hook was configured, or the hook ran and could
  // not give a folder, in which case its own error text is the detail.
  if (!context.app.log_dir) {
    return std::unexpected(CommandRejection::of(
        command_error_from_command(CommandFailure::kNoLogDir, "no log folder is configured")));
  }
  auto folder = context.app.log_dir();
  if (!folder) {
    return std::unexpected(
        CommandRejection::of(command_error_from_command(CommandFailure::kNoLogDir, folder.error())));
  }
  return open_with_system(context, folder->string());
}

CommandOutcome show_main(const CommandContext& context, const CommandArgs&) {
  // The hook may be unset, and then the command still answers null as if it had run.
  if (context.app.show_main_window) context.app.show_main_window();
  return nullptr;
}

CommandOutcome quit_app(const CommandContext& context, const CommandArgs&) {
  if (context.app.request_quit) context.app.request_quit();
  return nullptr;
}

// Null means only that the check has returned, not that it succeeded; its result, failures
// included, reaches the interface through the checker's state.
boost::asio::awaitable<CommandOutcome> check_for_update(CommandContext context, CommandArgs args) {
  auto checker = context.checker_for(args.command());
  if (!checker) co_return std::unexpected(std::move(checker.error()));
  co_await (*checker)->check();
  co_return nullptr;
}

boost::asio::awaitable<CommandOutcome> install_update(CommandContext context, CommandArgs args) {
  auto checker = context.checker_for(args.command());
  if (!checker) co_return std::unexpected(std::move(checker.error()));
  // The refusal or failure is answered to the caller directly, because some refusals leave the
  // watched state untouched and would otherwise go unseen.
  auto installed = co_await (*checker)->install();
  if (!installed) co_return std::unexpected(CommandRejection::of(installed.error()));
  co_return nullptr;
}

}  // namespace velkor::app
