/*
 * Takes the daemon through its start on a terminal, with every message going to standard output as
 * a plain line. The supervisor is started first, because the status read right after decides
 * whether the sign-in and enrolment path runs at all. Failures on that path are converted to one
 * CommandError type, which run_agent prints before it gives up with exit code 1. Otherwise the
 * stored identity is printed, followed by the current status and each change observed until the
 * watch ends.
 */
#include "agent_run.h"

#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include "client_core/sign_in/enrollment_grant.h"
#include "common/log.h"
#include "compute_core/daemon/compute_status.h"
#include "compute_core/identity/onboarding_error.h"
#include "desktop_core/enrollment.h"

// GCC 12 reports Asio's coroutine frames (from aligned_alloc, released through the frame's own
// operator delete, which frees them) as mismatched once it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velkor::app {

namespace {

using client_core::CommandError;
using compute_core::ComputeStatus;
using compute_core::OnboardingError;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed per line because stdout is fully buffered when it is a pipe or a file: the sign-in
  // code would otherwise stay in the buffer while the sign-in waits for it to be entered.
  std::fflush(stdout);
}

std::string describe(const ComputeStatus& status) {
  if (status.is<ComputeStatus::NotEnrolled>()) return "status: not enrolled";
  if (status.is<ComputeStatus::Running>()) return "status: running";
  // std::get throws for any other alternative, so a new status kind needs its own test above this
  // line.
  const auto& failed = std::get<ComputeStatus::Failed>(status.value);
  return "status: failed (" + std::string(client_core::error_code_name(failed.failure.code)) +
         "): " + failed.failure.detail + (failed.needs_recovery ? " (recovery needed)" : "");
}

// Signs the person in, picks the first workspace offered and enrols this machine in it.
boost::asio::awaitable<std::expected<void, CommandError>> enroll_this_machine(
    desktop_core::ComputeSupervisor& supervisor) {
  // The same slot carries the whole sign-in, in this order: begin() yields the prompt, complete()
  // the outcome, and signed_in_credential() is read only after that.
  auto& slot = supervisor.sign_in_slot();
  auto prompt = co_await slot.begin(supervisor.api_origin());
  if (!prompt)
    co_return std::unexpected(compute_core::command_error_from_onboarding(std::move(prompt.error())));
  say("to sign in, open " + prompt->verification_uri + " and enter the code " + prompt->user_code);

  auto outcome = co_await slot.complete();
  if (!outcome)
    co_return std::unexpected(compute_core::command_error_from_onboarding(std::move(outcome.error())));
  say("signed in as " + outcome->display_name);
  if (outcome->workspaces.empty()) {
    co_return std::unexpected(CommandError{client_core::ErrorCode::notAllowed,
                                           "this account offers no workspace to enrol this machine in"});
  }
  // front() is undefined on an empty list, which the check above rules out.
  const auto workspace = outcome->workspaces.front();

  auto credential = slot.signed_in_credential();
  if (!credential) {
    co_return std::unexpected(compute_core::command_error_from_enrollment(std::move(credential.error())));
  }
  auto grant = co_await client_core::request_enrollment_grant(
      *credential, workspace.org_id, workspace.workspace_id, outcome->default_machine_name);
  if (!grant) {
    // The grant's error is not an OnboardingError itself, so it is wrapped in one to reach the
    // same converter as the credential's error.
    co_return std::unexpected(
        compute_core::command_error_from_enrollment(OnboardingError(std::move(grant.error()))));
  }
  say("enrolling this machine as " + outcome->default_machine_name + " in " + workspace.workspace_name +
      " (" + workspace.org_name + ")");
  // Origin and token are copied out, so the moves below leave the credential intact.
  auto origin = credential->platform.origin;
  auto token = credential->access_token;
  auto enrolled = co_await desktop_core::enroll_machine(std::move(origin), supervisor, std::move(*grant),
                                                        std::move(token));
  if (!enrolled) {
    co_return std::unexpected(
        compute_core::command_error_from_enrollment(OnboardingError(std::move(enrolled.error()))));
  }
  co_return std::expected<void, CommandError>{};
}

// The stored identity; never the seed or a token.
boost::asio::awaitable<void> show_identity(desktop_core::ComputeSupervisor& supervisor) {
  // The lambda holds the store by reference, so the supervisor must outlive this awaited load.
  auto loaded = co_await supervisor.blocking().run(
      [&store = supervisor.store()] { return store.load_persisted_state(); });
  // A failed load and an empty store both end quietly here; run_agent still goes on to report the
  // status.
  if (!loaded || !*loaded) co_return;
  const auto& state = **loaded;
  say("compute id:   " + state.compute_id);
  say("organization: " + state.org_id);
  say("workspace:    " + state.workspace_id);
  say("public NKey:  " + state.public_nkey);
  say("API origin:   " + state.api_public_origin);
}

}  // namespace

boost::asio::awaitable<int> run_agent(desktop_core::ComputeSupervisor& supervisor) {
  co_await supervisor.start();
  // Only NotEnrolled leads to enrolment. A Failed status skips it and is printed by the status
  // report below.
  if (supervisor.status().borrow().is<ComputeStatus::NotEnrolled>()) {
    auto enrolled = co_await enroll_this_machine(supervisor);
    if (!enrolled) {
      say("this machine could not be enrolled (" +
          std::string(client_core::error_code_name(enrolled.error().code)) + "): " + enrolled.error().detail);
      co_return 1;
    }
  }
  co_await show_identity(supervisor);

  auto status = supervisor.status();
  // The first value is printed before the loop, which prints only after a change.
  // borrow_and_update() marks the value as seen, so changed() waits for a newer one.
  say(describe(status.borrow_and_update()));
  while (co_await status.changed()) say(describe(status.borrow_and_update()));
  co_return 0;
}

}  // namespace velkor::app
