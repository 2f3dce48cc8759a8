#pragma once

// The commands the dispatcher reaches. A synchronous command runs inside the dispatch and answers
// before it returns; an asynchronous one runs as a task of its own. Each takes its shared state
// first, then reads its keys in the order it declares them; the first failure ends the call.

#include <boost/asio/awaitable.hpp>

#include "commands/command_args.h"
#include "commands/command_types.h"

namespace velkor::app {

using SyncCommand = CommandOutcome (*)(const CommandContext& context, const CommandArgs& args);
using AsyncCommand = boost::asio::awaitable<CommandOutcome> (*)(CommandContext context, CommandArgs args);

// Reads of one watched value each.
CommandOutcome compute_status(const CommandContext& context, const CommandArgs& args);
CommandOutcome pending_consent(const CommandContext& context, const CommandArgs& args);
CommandOutcome live_sessions(const CommandContext& context, const CommandArgs& args);
CommandOutcome local_policy(const CommandContext& context, const CommandArgs& args);
CommandOutcome app_preferences(const CommandContext& context, const CommandArgs& args);
CommandOutcome machine_description(const CommandContext& context, const CommandArgs& args);
CommandOutcome reachability(const CommandContext& context, const CommandArgs& args);
CommandOutcome update_state(const CommandContext& context, const CommandArgs& args);

// Sessions and consent.
CommandOutcome decide_consent(const CommandContext& context, const CommandArgs& args);
boost::asio::awaitable<CommandOutcome> end_session(CommandContext context, CommandArgs args);

// The local switches and the preference.
boost::asio::awaitable<CommandOutcome> set_host_access(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandOutcome> set_container_execution(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandOutcome> set_launch_at_login(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandOutcome> sign_out(CommandContext context, CommandArgs args);

// What the running daemon's executors can do.
boost::asio::awaitable<CommandOutcome> host_capabilities(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandOutcome> host_container_capabilities(CommandContext context, CommandArgs args);

// Housekeeping and the updater.
CommandOutcome capture_permissions(const CommandContext& context, const CommandArgs& args);
CommandOutcome container_engine(const CommandContext& context, const CommandArgs& args);
CommandOutcome app_version(const CommandContext& context, const CommandArgs& args);
CommandOutcome open_permission_settings(const CommandContext& context, const CommandArgs& args);
CommandOutcome open_plans(const CommandContext& context, const CommandArgs& args);
CommandOutcome open_engine_install(const CommandContext& context, const CommandArgs& args);
CommandOutcome open_log_dir(const CommandContext& context, const CommandArgs& args);
CommandOutcome show_main(const CommandContext& context, const CommandArgs& args);
CommandOutcome quit_app(const CommandContext& context, const CommandArgs& args);
boost::asio::awaitable<CommandOutcome> check_for_update(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandOutcome> install_update(CommandContext context, CommandArgs args);

}  // namespace velkor::app
