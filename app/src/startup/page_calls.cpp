#include "startup/page_calls.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "common/json.h"

namespace velkor::app {

namespace {

constexpr std::string_view kShellServicePrefix = "plugin:";
// A page's arguments are a few keys; anything much larger is not one of ours.
constexpr std::size_t kMaxArgumentsBytes = 256 * 1024;

void reject(const platform::ShellReply& reply, const std::string& text) {
  reply(false, common::to_compact_json(nlohmann::json(text)));
}

}  // namespace

void handle_page_call(const CommandContext& context, const ShellCallAdmission& admission,
                      platform::ShellWindow window, std::string_view name, std::string_view args_json,
                      platform::ShellReply reply) {
  if (name.starts_with(kShellServicePrefix)) {
    // Without a table nothing of the shell's is admitted.
    auto refused = admission
                       ? admission(name, platform::shell_window_label(window))
                       : std::optional<std::string>("Command " + std::string(name) + " not allowed by ACL");
    reject(reply, refused ? *refused : command_not_found_text(name));
    return;
  }
  if (args_json.size() > kMaxArgumentsBytes) {
    reject(reply, "the command's arguments are too large");
    return;
  }
  auto args = args_json.empty() ? nlohmann::json::object() : nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reject(reply, "the command's arguments are not a JSON object");
    return;
  }
  // Answers carry outside texts (host names, paths) that need not be UTF-8: they are written with
  // replacement characters, since a serialisation that throws here would leave the call unanswered.
  bridge_invoke(context, name, std::move(args),
                CommandAnswer([reply = std::move(reply)](CommandOutcome outcome) {
                  if (outcome)
                    reply(true, common::to_compact_json(*outcome));
                  else
                    reply(false, common::to_compact_json(outcome.error().value));
                }));
}

}  // namespace velkor::app
