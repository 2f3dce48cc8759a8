/*
 * Passes the interface's sign-in requests to the supervisor's sign-in slot and turns the results
 * into JSON or a rejection. No state is kept here: the slot carries the sign-in from begin to
 * complete, so the prompt can be read or the sign-in cancelled by separate calls in between.
 */
#include "commands/sign_in_commands.h"

#include <utility>

#include "client_core/sign_in/sign_in_outcome.h"
#include "compute_core/identity/onboarding_error.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::app {

namespace {

CommandOutcome sign_in_failure(client_core::SignInSlotError error) {
  return std::unexpected(CommandRejection::of(compute_core::command_error_from_onboarding(std::move(error))));
}

}  // namespace

boost::asio::awaitable<CommandOutcome> begin_sign_in(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // no origin was given, and that empty value is passed on for the slot to settle.
  auto api_origin = args.optional_text("apiOrigin");
  if (!api_origin) co_return std::unexpected(std::move(api_origin.error()));
  auto prompt = co_await (*supervisor)->sign_in_slot().begin(std::move(*api_origin));
  if (!prompt) co_return sign_in_failure(std::move(prompt.error()));
  co_return client_core::sign_in_prompt_to_value(*prompt);
}

boost::asio::awaitable<CommandOutcome> sign_in_prompt(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  const auto prompt = (*supervisor)->sign_in_slot().prompt();
  // No waiting prompt is an ordinary answer, not a rejection.
  if (!prompt) co_return nullptr;
  co_return client_core::sign_in_prompt_to_value(*prompt);
}

boost::asio::awaitable<CommandOutcome> cancel_sign_in(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  (*supervisor)->sign_in_slot().cancel();
  co_return nullptr;
}

boost::asio::awaitable<CommandOutcome> complete_sign_in(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  // This await can last as long as the person takes to approve, and the local shared pointer keeps
  // the supervisor alive meanwhile.
  auto outcome = co_await (*supervisor)->sign_in_slot().complete();
  if (!outcome) co_return sign_in_failure(std::move(outcome.error()));
  co_return client_core::sign_in_outcome_to_value(*outcome);
}

}  // namespace velkor::app
