/*
 * Carries the interface's enrolment and recovery requests to the supervisor, its sign-in slot and
 * the desktop core's machine routines. Each command climbs the same ladder: supervisor, arguments,
 * the sign-in where one is needed, then the awaited work; a rung that fails ends the command with
 * its rejection before the next starts. Two commands finish in one shared enrolment step, the
 * other two in a recovery that differs in origin, owner token and error mapping. Each coroutine
 * keeps the supervisor's shared pointer in its own frame, because the awaited calls work on a
 * plain reference to it.
 */
#include "commands/enrollment_commands.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client_core/api_origin.h"
#include "client_core/sign_in/enrollment_grant.h"
#include "common/utf8.h"
#include "compute_core/identity/onboarding_error.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/enrollment.h"
#include "desktop_core/recovery.h"

namespace velkor::app {

namespace {

using compute_core::OnboardingError;

// Wraps sign-in, grant and enrolment errors alike, so these commands answer such failures through
// one mapping to interface codes.
CommandOutcome enrollment_failure(OnboardingError error) {
  return std::unexpected(CommandRejection::of(compute_core::command_error_from_enrollment(std::move(error))));
}

// Gives an empty name the same error form as the other onboarding failures, though it is found
// here without asking the platform.
CommandOutcome machine_name_required() {
  return enrollment_failure(OnboardingError(OnboardingError::NameEmpty{}));
}

// Enrols with `grant` at the sign-in's origin, the person's access token naming the owner.
boost::asio::awaitable<CommandOutcome> enroll_signed_in(desktop_core::ComputeSupervisor& supervisor,
                                                        client_core::SignedInCredential credential,
                                                        std::string grant) {
  // The token is moved out first and the origin after it; they are separate members, so neither
  // move disturbs the other.
  std::optional<std::string> owner_token = std::move(credential.access_token);
  auto enrolled = co_await desktop_core::enroll_machine(std::move(credential.platform.origin), supervisor,
                                                        std::move(grant), std::move(owner_token));
  if (!enrolled) co_return enrollment_failure(OnboardingError(std::move(enrolled.error())));
  co_return nullptr;
}

// The supervisor and the `grant` argument of the three commands that take a grant.
struct GrantCall {
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor;
  std::string grant;
};

// Looks up the supervisor before reading the argument, so a call that lacks both is rejected for
// the supervisor.
std::expected<GrantCall, CommandRejection> read_grant_call(const CommandContext& context,
                                                           const CommandArgs& args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) return std::unexpected(std::move(supervisor.error()));
  auto grant = args.text("grant");
  if (!grant) return std::unexpected(std::move(grant.error()));
  return GrantCall{std::move(*supervisor), std::move(*grant)};
}

}  // namespace

boost::asio::awaitable<CommandOutcome> enroll_in_workspace(CommandContext context, CommandArgs args) {
  auto supervisor = context.supervisor_for(args.command());
  if (!supervisor) co_return std::unexpected(std::move(supervisor.error()));
  auto org_id = args.text("orgId");
  if (!org_id) co_return std::unexpected(std::move(org_id.error()));
  auto workspace_id = args.text("workspaceId");
  if (!workspace_id) co_return std::unexpected(std::move(workspace_id.error()));
  auto machine_name = args.text("machineName");
  if (!machine_name) co_return std::unexpected(std::move(machine_name.error()));

  // The credential is taken once and used for both the grant request and the enrolment, so both
  // act for the same person and origin even if the slot changes during the awaits.
  auto credential = (*supervisor)->sign_in_slot().signed_in_credential();
  if (!credential) co_return enrollment_failure(OnboardingError(std::move(credential.error())));
  // A name such as "  Studio  " goes on as "Studio", while one of spaces alone becomes empty and
  // is refused before a grant is requested.
  std::string name(common::trim_unicode_white_space(*machine_name));
  if (name.empty()) co_return machine_name_required();

  auto grant = co_await client_core::request_enrollment_grant(*credential, std::move(*org_id),
                                                              std::move(*workspace_id), std::move(name));
  if (!grant) co_return enrollment_failure(OnboardingError(std::move(grant.error())));
  // The credential was only lent to the grant request above, so it is still whole here and can be
  // given away.
  co_return co_await enroll_signed_in(**supervisor, std::move(*credential), std::move(*grant));
}

boost::asio::awaitable<CommandOutcome> enroll_with_grant(CommandContext context, CommandArgs args) {
  auto call = read_grant_call(context, args);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto& supervisor = call->supervisor;
  auto& grant = call->grant;
  auto credential = supervisor->sign_in_slot().signed_in_credential();
  if (!credential) co_return enrollment_failure(OnboardingError(std::move(credential.error())));
  co_return co_await enroll_signed_in(*supervisor, std::move(*credential), std::move(grant));
}

boost::asio::awaitable<CommandOutcome> recover(CommandContext context, CommandArgs args) {
  auto call = read_grant_call(context, args);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto& supervisor = call->supervisor;
  auto& grant = call->grant;
  const auto loaded = co_await supervisor->load_compute_state();
  // A stored state (or one that cannot be read) settles the origin inside the recovery.
  std::optional<std::string> origin;
  // Three cases: a failed load and a stored state both leave the origin empty, and only a load
  // that succeeded and found nothing picks one here.
  if (loaded && !*loaded) origin = client_core::resolve_api_origin(std::nullopt);
  std::optional<std::string> no_owner;
  auto recovered = co_await desktop_core::recover_machine(std::move(origin), *supervisor, std::move(grant),
                                                          std::move(no_owner));
  if (!recovered) {
    // Recovery without a sign-in maps its error as an API error, unlike the restore below, which
    // uses the enrolment mapping.
    co_return std::unexpected(
        CommandRejection::of(compute_core::command_error_from_api(std::move(recovered.error()))));
  }
  co_return nullptr;
}

boost::asio::awaitable<CommandOutcome> restore_with_grant(CommandContext context, CommandArgs args) {
  auto call = read_grant_call(context, args);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto& supervisor = call->supervisor;
  auto& grant = call->grant;
  auto credential = supervisor->sign_in_slot().signed_in_credential();
  if (!credential) co_return enrollment_failure(OnboardingError(std::move(credential.error())));
  const auto loaded = co_await supervisor->load_compute_state();
  std::optional<std::string> origin;
  // Copied, not moved, and only when the load succeeded and found no state; otherwise the recovery
  // gets no origin from here.
  if (loaded && !*loaded) origin = credential->platform.origin;
  std::optional<std::string> owner_token = std::move(credential->access_token);
  auto recovered = co_await desktop_core::recover_machine(std::move(origin), *supervisor, std::move(grant),
                                                          std::move(owner_token));
  // Returning here skips the step that forgets the sign-in, so the same person can try again with
  // another grant.
  if (!recovered) co_return enrollment_failure(OnboardingError(std::move(recovered.error())));
  // Whatever sign-in the slot holds now ends, as after an enrolment.
  supervisor->forget_sign_in();
  co_return nullptr;
}

}  // namespace velkor::app
