#pragma once

// What becomes of a call that a page of either window makes through the shell's bridge: the
// application's own commands go to the dispatcher; a call of the shell's own services ("plugin:…")
// is first held against the permission table, and the shell builds none of those services, so an
// admitted one is not found either.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_types.h"
#include "platform/app_shell.h"

namespace velkor::app {

// The refusal text of a shell-service call from `window`, or nothing when it is admitted.
using ShellCallAdmission =
    std::function<std::optional<std::string>(std::string_view key, std::string_view window)>;

// Answers `reply` exactly once: {value} or {error}, in the bridge's JSON texts.
void handle_page_call(const CommandContext& context, const ShellCallAdmission& admission,
                      platform::ShellWindow window, std::string_view name, std::string_view args_json,
                      platform::ShellReply reply);

}  // namespace velkor::app
