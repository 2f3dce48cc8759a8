#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/enrollment_commands.h"
#include "commands/sign_in_commands.h"
#include "runtime/spawn.h"

namespace velkor::app {

namespace {

// The command table. To add a command, write it as a SyncCommand (it answers inside the dispatch:
// reads, short locks, the opener) or an AsyncCommand (anything that waits), declare it in a header of
// its own area, include that header here and add one line `{"name", &function},` below; the name is
// what the interface calls, the kind follows from the function's type.
constexpr auto kCommandTable = std::to_array<CommandEntry>({
    {"compute_status", &compute_status},
    {"pending_consent", &pending_consent},
    {"decide_consent", &decide_consent},
    {"live_sessions", &live_sessions},
    {"local_policy", &local_policy},
    {"app_preferences", &app_preferences},
    {"machine_description", &machine_description},
    {"reachability", &reachability},
    {"begin_sign_in", &begin_sign_in},
    {"sign_in_prompt", &sign_in_prompt},
    {"cancel_sign_in", &cancel_sign_in},
    {"complete_sign_in", &complete_sign_in},
    {"enroll_in_workspace", &enroll_in_workspace},
    {"enroll_with_grant", &enroll_with_grant},
    {"recover", &recover},
    {"restore_with_grant", &restore_with_grant},
    {"sign_out", &sign_out},
    {"end_session", &end_session},
    {"set_host_access", &set_host_access},
    {"set_container_execution", &set_container_execution},
    {"set_launch_at_login", &set_launch_at_login},
    {"host_capabilities", &host_capabilities},
    {"host_container_capabilities", &host_container_capabilities},
    {"capture_permissions", &capture_permissions},
    {"open_permission_settings", &open_permission_settings},
    {"container_engine", &container_engine},
    {"open_engine_install", &open_engine_install},
    {"open_plans", &open_plans},
    {"open_log_dir", &open_log_dir},
    {"app_version", &app_version},
    {"show_main", &show_main},
    {"quit_app", &quit_app},
    {"update_state", &update_state},
    {"check_for_update", &check_for_update},
    {"install_update", &install_update},
});

// One asynchronous call: its task reads the arguments, runs the command and answers. A command that
// throws still answers, with the exception's text as the bridge's own failure.
boost::asio::awaitable<void> run_async_command(AsyncCommand command, CommandContext context, CommandArgs args,
                                               CommandAnswer answer) {
  std::optional<CommandOutcome> outcome;
  std::string thrown;
  try {
    outcome.emplace(co_await command(std::move(context), std::move(args)));
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  if (!outcome) outcome.emplace(std::unexpected(CommandRejection::bridge(std::move(thrown))));
  answer.answer(std::move(*outcome));
}

}  // namespace

std::span<const CommandEntry> command_table() {
  return kCommandTable;
}

const CommandEntry* find_command(std::string_view name) {
  // The length first: most names are ruled out without looking at their text.
  for (const auto& entry : kCommandTable) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

bool invoke_handler(const CommandContext& context, std::string_view name, nlohmann::json args,
                    CommandAnswer& answer) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  if (const auto* sync = std::get_if<SyncCommand>(&entry->run)) {
    CommandOutcome outcome;
    try {
      outcome = (*sync)(context, CommandArgs(entry->name, std::move(args)));
    } catch (const std::exception& error) {
      outcome = std::unexpected(CommandRejection::bridge(error.what()));
    }
    answer.answer(std::move(outcome));
    return true;
  }
  runtime::spawn_detached(context.app.executor,
                          run_async_command(std::get<AsyncCommand>(entry->run), context,
                                            CommandArgs(entry->name, std::move(args)), std::move(answer)));
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void bridge_invoke(const CommandContext& context, std::string_view name, nlohmann::json args,
                   CommandAnswer answer) {
  if (!invoke_handler(context, name, std::move(args), answer)) {
    answer.answer(std::unexpected(CommandRejection::bridge(command_not_found_text(name))));
  }
}

}  // namespace velkor::app
