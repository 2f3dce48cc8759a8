// The commands that read one watched value of the supervisor or the updater, and the consent answer.
// Each copies the value under the watch's lock and answers the copy; none waits for a change.

#include <string>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/interface_values.h"
#include "commands/update_checker.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::app {

namespace {

// The supervisor of the call, or the bridge's refusal.
template <class Read>
CommandOutcome read_supervisor_value(const CommandContext& context, const CommandArgs& args, Read read) {
  auto supervisor = context.supervisor_for(args.command());
  // The refusal is moved out as the command's own error, so `read` never runs without a
  // supervisor.
  if (!supervisor) return std::unexpected(std::move(supervisor.error()));
  // The first `*` opens the expected and the second the shared pointer. The local `supervisor`
  // lives until `read` has returned, so the reference stays valid during the call, but a reader
  // must not keep it.
  return read(**supervisor);
}

}  // namespace

std::expected<std::shared_ptr<desktop_core::ComputeSupervisor>, CommandRejection>
CommandContext::supervisor_for(std::string_view command) const {
  // A null pointer becomes an error here, so callers may dereference a successful result without
  // another null check. The command name only goes into the text of the refusal.
  if (!supervisor) {
    return std::unexpected(CommandRejection::bridge(
        fmt::format("the shared `supervisor` is not registered, so command `{}` cannot run", command)));
  }
  return supervisor;
}

std::expected<std::shared_ptr<UpdateChecker>, CommandRejection> CommandContext::checker_for(
    std::string_view command) const {
  // The same promise as supervisor_for: success carries a non-null pointer.
  if (!checker) {
    return std::unexpected(CommandRejection::bridge(
        fmt::format("the shared `checker` is not registered, so command `{}` cannot run", command)));
  }
  return checker;
}

CommandOutcome compute_status(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return compute_status_json(supervisor.status().borrow());
  });
}

CommandOutcome pending_consent(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return desktop_core::consent_requests_json(supervisor.consent_broker()->pending_now());
  });
}

CommandOutcome live_sessions(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return desktop_core::live_sessions_json(supervisor.live_sessions()->sessions.borrow());
  });
}

CommandOutcome local_policy(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    // The callee yields JSON text. It is parsed so that the answer is a JSON structure and not a
    // string holding JSON, and ordered_json keeps the members in the order of that text. parse
    // throws on malformed text, so the text must be valid JSON.
    return nlohmann::ordered_json::parse(
        compute_core::local_policy_interface_json(supervisor.local_policy().borrow()));
  });
}

CommandOutcome app_preferences(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return nlohmann::ordered_json::parse(
        desktop_core::app_preferences_interface_json(supervisor.preferences()->current()));
  });
}

CommandOutcome machine_description(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return nlohmann::ordered_json::parse(
        desktop_core::machine_description_interface_json(supervisor.machine_description()->current()));
  });
}

CommandOutcome reachability(const CommandContext& context, const CommandArgs& args) {
  return read_supervisor_value(context, args, [](desktop_core::ComputeSupervisor& supervisor) {
    return reachability_json(supervisor.reachability().borrow());
  });
}

CommandOutcome update_state(const CommandContext& context, const CommandArgs& args) {
  // This uses the checker alone, so it can answer even while no supervisor is registered.
  auto checker = context.checker_for(args.command());
  if (!checker) return std::unexpected(std::move(checker.error()));
  return update_state_json((*checker)->state());
}

// Both arguments are read before decide is called, so a refused call leaves the broker untouched.
// The first failure is the one reported: when neither argument can be read, the caller hears only
// about `requestId`.
CommandOutcome decide_consent(const CommandContext& context, const CommandArgs& args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) return std::unexpected(std::move(supervisor.error()));
  auto request_id = args.request_id("requestId");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto approved = args.boolean("approved");
  // This asks whether the argument could be read, not whether the answer was yes. A readable
  // `false` passes this test and reaches decide as `*approved`.
  if (!approved) return std::unexpected(std::move(approved.error()));
  (*supervisor)->consent_broker()->decide(*request_id, *approved);
  // Success carries no value, so the answer is JSON null for an approval and a denial alike.
  return nullptr;
}

}  // namespace velkor::app
