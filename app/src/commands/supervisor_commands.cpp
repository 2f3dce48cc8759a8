// The commands that change or ask the running machine: the local switches, the start-at-login
// preference, sign-out, ending a session and the executors' capabilities. Each runs as a task.

#include <string>
#include <vector>

#include "commands/command_errors.h"
#include "commands/commands.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/end_session.h"
#include "desktop_core/local_switches.h"

namespace velkor::app {

namespace {

// A switch change: its value published at once, its file written after; a failed write answers
// notSaved while the new value stays in force.
boost::asio::awaitable<CommandOutcome> change_local_switch(CommandContext context, CommandArgs args,
                                                           desktop_core::LocalSwitch which) {
  // Both switches share this path and differ only in `which`, so the supervisor lookup, argument
  // check and failure code stay the same for them.
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  auto allowed = args.boolean("allowed");
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // The store is handed over by move, and the supervisor's blocking runner goes with it for the
  // file write.
  auto store = (*supervisor)->local_policy_store();
  auto saved =
      co_await desktop_core::set_local_switch((*supervisor)->blocking(), std::move(store), which, *allowed);
  if (!saved) {
    co_return std::unexpected(CommandRejection::of(
        command_error_from_command(CommandFailure::kPolicyNotSaved, saved.error().text())));
  }
  co_return nullptr;
}

// Keeps the executor's order and repeats, one object per capability; an empty list gives [] rather
// than null, so it stays distinct from no daemon running.
nlohmann::ordered_json capabilities_json(const std::vector<compute_core::Capability>& capabilities) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& capability : capabilities) {
    out.push_back(nlohmann::ordered_json{{"kind", capability.kind}, {"version", capability.version}});
  }
  return out;
}

// Null while no daemon has registered its executors; otherwise what `ask` gets of the composite.
template <class Ask>
boost::asio::awaitable<CommandOutcome> ask_composite(CommandContext context, CommandArgs args, Ask ask) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  // This await may find nothing running, or a running entry whose composite is not set yet; both
  // answer null.
  auto running = co_await (*supervisor)->running_executors();
  if (!running || !running->composite) co_return nullptr;
  // A separate copy of the pointer keeps the composite usable once the rest of the running entry
  // is let go.
  auto composite = running->composite;
  // Released before the await below, so a slow answer from an executor does not hold on to the
  // whole entry.
  running.reset();
  const auto capabilities = co_await ask(*composite);
  co_return capabilities_json(capabilities);
}

// Not a coroutine itself: it hands on the composite's own awaitable. The reference must stay valid
// until that finishes, which the pointer held in ask_composite ensures.
boost::asio::awaitable<std::vector<compute_core::Capability>> all_capabilities(
    compute_core::InstanceExecutor& composite) {
  return composite.capabilities();
}

// Same shape as all_capabilities, so either can be passed as `ask`, but it asks for the engine's
// capabilities alone.
boost::asio::awaitable<std::vector<compute_core::Capability>> engine_capabilities_of(
    compute_core::InstanceExecutor& composite) {
  return composite.engine_capabilities();
}

}  // namespace

// Returns the shared coroutine's awaitable without being a coroutine. Context and arguments are
// moved into that coroutine's parameters, so nothing refers back to this call's locals.
boost::asio::awaitable<CommandOutcome> set_host_access(CommandContext context, CommandArgs args) {
  return change_local_switch(std::move(context), std::move(args), desktop_core::LocalSwitch::kHostAccess);
}

boost::asio::awaitable<CommandOutcome> set_container_execution(CommandContext context, CommandArgs args) {
  return change_local_switch(std::move(context), std::move(args),
                             desktop_core::LocalSwitch::kContainerExecution);
}

// Follows the same steps as a local switch change, but reads "enabled" instead of "allowed", works
// on the preferences and has a failure code of its own.
boost::asio::awaitable<CommandOutcome> set_launch_at_login(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto preferences = (*supervisor)->preferences();
  auto saved =
      co_await desktop_core::set_launch_at_login((*supervisor)->blocking(), std::move(preferences), *enabled);
  if (!saved) {
    co_return std::unexpected(CommandRejection::of(
        command_error_from_command(CommandFailure::kPreferencesNotSaved, saved.error().text())));
  }
  co_return nullptr;
}

boost::asio::awaitable<CommandOutcome> sign_out(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  auto signed_out = co_await (*supervisor)->sign_out();
  // The supervisor's error is already in the interface's form and is wrapped as it stands, with no
  // mapping to a command failure.
  if (!signed_out) co_return std::unexpected(CommandRejection::of(signed_out.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandOutcome> end_session(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  auto session_id = args.text("sessionId");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  // The answer is a bare true or false. False is a normal result and not a rejection, so a caller
  // must look at the value to know whether a session was ended.
  const bool ended = co_await desktop_core::end_live_session(**supervisor, std::move(*session_id));
  co_return ended;
}

// Null here means no executors are registered, while a list, even an empty one, comes from a
// running composite.
boost::asio::awaitable<CommandOutcome> host_capabilities(CommandContext context, CommandArgs args) {
  return ask_composite(std::move(context), std::move(args), &all_capabilities);
}

boost::asio::awaitable<CommandOutcome> host_container_capabilities(CommandContext context, CommandArgs args) {
  return ask_composite(std::move(context), std::move(args), &engine_capabilities_of);
}

}  // namespace velkor::app
