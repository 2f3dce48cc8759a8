#pragma once

// The one dispatcher the command bridge calls: it matches a call's name to a command, exactly and
// case-sensitively, and either answers it inside the call (synchronous commands) or starts a task
// that answers later (asynchronous ones). It knows no transport and keeps no state between calls.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"

namespace velkor::app {

struct CommandEntry {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand> run;
};

// Every command, in no meaningful order.
std::span<const CommandEntry> command_table();

// The command of that exact name.
const CommandEntry* find_command(std::string_view name);

// Handles the call when a command has its name: then `answer` is taken (now or by the command's task)
// and true is returned. Otherwise answers nothing, leaves `answer` to the caller and returns false.
bool invoke_handler(const CommandContext& context, std::string_view name, nlohmann::json args,
                    CommandAnswer& answer);

// "Command {} not found": the bridge's answer to a call the dispatcher did not handle.
std::string command_not_found_text(std::string_view name);

// What a bridge does with each call: the dispatcher, or the not-found rejection.
void bridge_invoke(const CommandContext& context, std::string_view name, nlohmann::json args,
                   CommandAnswer answer);

}  // namespace velkor::app
