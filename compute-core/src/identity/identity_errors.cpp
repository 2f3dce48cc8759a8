// Display texts of the identity error families and the fixed tables from each of their kinds to the
// code the interface words; codes never depend on the text.
#include <string>
#include <utility>
#include <variant>

#include "client_core/error_codes.h"
#include "compute_core/identity/onboarding_error.h"

namespace velkor::compute_core {

namespace {

using client_core::error_code_of;
using client_core::ErrorCode;
using common::Overloaded;

// No catch-all handler is given, so adding a StoreError kind without a row here stops the build.
// Backend and Corrupt share one code, and only text() tells them apart.
ErrorCode code_of(const StoreError& error) {
  return std::visit(Overloaded{
                        [](const StoreError::Backend&) { return ErrorCode::stateUnreadable; },
                        [](const StoreError::Corrupt&) { return ErrorCode::stateUnreadable; },
                        [](const StoreError::CannotStoreHere&) { return ErrorCode::secretStoreUnavailable; },
                        [](const StoreError::MissingMachineKey&) { return ErrorCode::machineKeyMissing; },
                    },
                    error.kind);
}

// Errors that wrap another error take the inner one's code: a Store holding MissingMachineKey
// yields machineKeyMissing, not a general store code. The three faults of seed and epoch collapse
// into identityUnusable.
ErrorCode code_of(const ApiError& error) {
  return std::visit(Overloaded{
                        [](const ApiError::NotEnrolled&) { return ErrorCode::notEnrolled; },
                        [](const ApiError::AlreadyEnrolled&) { return ErrorCode::alreadyEnrolled; },
                        [](const ApiError::OriginMismatch&) { return ErrorCode::enrolledElsewhere; },
                        [](const ApiError::SeedUnusable&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::SeedExport&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::EpochOutOfRange&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::SessionDenied& e) {
                          // One kind covers two situations, so the wrapped error decides the code.
                          // ApiError::text() makes the same test, which keeps code and message in
                          // agreement; change both together.
                          return client_core::is_organization_suspended(e.error)
                                     ? ErrorCode::organizationSuspended
                                     : ErrorCode::identityRejected;
                        },
                        [](const ApiError::Identity& e) { return error_code_of(e.error); },
                        [](const ApiError::Control&) { return ErrorCode::offline; },
                        [](const ApiError::Store& e) { return code_of(e.error); },
                    },
                    error.kind);
}

// The kinds shared with the sign-in slot's error take its codes and texts.
ErrorCode code_of(const OnboardingError& error) {
  // Overload resolution prefers the two exact handlers to the generic one, so only the shared
  // kinds reach the last row. There the kind is turned back into a SignInSlotError to look up its
  // code. A new kind that SignInSlotError cannot be built from will not compile until it has its
  // own row.
  return std::visit(
      Overloaded{
          [](const OnboardingError::NameEmpty&) { return ErrorCode::nameRequired; },
          [](const OnboardingError::Api& e) { return code_of(e.error); },
          [](const auto& shared) { return error_code_of(client_core::SignInSlotError(shared)); },
      },
      error.kind);
}

}  // namespace

// Moves the active alternative of the slot's variant into this wider one. The declared return type
// Kind gives each instantiation of the lambda the same result type, as std::visit requires, and
// each slot kind must convert to Kind.
OnboardingError::OnboardingError(client_core::SignInSlotError error)
    : kind(std::visit([](auto&& shared) -> Kind { return std::forward<decltype(shared)>(shared); },
                      std::move(error.kind))) {}

// Each text keeps the cause after a fixed prefix. These strings can surface through ApiError and
// OnboardingError, whose Store and Api rows return them without adding words.
std::string StoreError::text() const {
  return std::visit(
      Overloaded{
          [](const Backend& e) { return "compute state backend error: " + e.message; },
          [](const Corrupt& e) { return "compute state is corrupt: " + e.message; },
          [](const CannotStoreHere& e) { return "compute state cannot be stored here: " + e.message; },
          [](const MissingMachineKey& e) { return "compute state is missing its machine key: " + e.message; },
      },
      kind);
}

// Handlers that return a bare literal declare std::string, because std::visit needs one return
// type and a literal would otherwise give const char*.
std::string ApiError::text() const {
  return std::visit(
      Overloaded{
          [](const NotEnrolled&) -> std::string { return "not enrolled: no persisted compute state"; },
          [](const AlreadyEnrolled&) -> std::string {
            return "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken "
                   "identity";
          },
          [](const OriginMismatch& e) {
            // Both origins are named, the requested one first, so a user can see which of them
            // differs.
            return "api origin " + e.origin + " does not match the enrolled origin " + e.enrolled_origin;
          },
          [](const SeedUnusable& e) { return "persisted NKey seed is unusable: " + e.message; },
          [](const SeedExport& e) { return "cannot export NKey seed: " + e.message; },
          [](const EpochOutOfRange&) -> std::string { return "persisted connection epoch is out of range"; },
          [](const SessionDenied& e) -> std::string {
            // Suspension is expected to end by itself, so this text must not send the user to
            // recovery as the denial below does.
            if (client_core::is_organization_suspended(e.error)) {
              return "Organization suspended. Wait for it to resume, or contact support. Velkor retries "
                     "automatically.";
            }
            return "machine session refresh denied: " + e.error.text() +
                   ". Issue a recovery grant and run recovery to repair this identity";
          },
          [](const Identity& e) { return e.error.text(); },
          [](const Control& e) {
            // The first operand is made a std::string so that `+` concatenates; two literals of
            // differing length would only decay to pointers.
            return std::string(e.failure == ControlFailure::kTransport ? "CONTROL transport error: "
                                                                       : "CONTROL protocol error: ") +
                   e.message;
          },
          [](const Store& e) { return e.error.text(); },
      },
      kind);
}

// Api passes its text through, while the generic row borrows the wording of SignInSlotError, as
// code_of does for the code.
std::string OnboardingError::text() const {
  return std::visit(Overloaded{
                        [](const NameEmpty&) -> std::string { return "the machine name must not be empty"; },
                        [](const Api& e) { return e.error.text(); },
                        [](const auto& shared) { return client_core::SignInSlotError(shared).text(); },
                    },
                    kind);
}

// The sign-in commands never produce the Api kind, but the table is total so that no error is
// ever dropped: it answers with the same row as the enrolment table.
client_core::CommandError command_error_from_onboarding(OnboardingError error) {
  return client_core::CommandError{code_of(error), error.text()};
}

// An Api error wrapping Store wrapping MissingMachineKey passes through three tables and comes out
// as machineKeyMissing with the text "compute state is missing its machine key: ...".
client_core::CommandError command_error_from_enrollment(OnboardingError error) {
  return client_core::CommandError{code_of(error), error.text()};
}

// Gives the same code and text as an OnboardingError that carries this error as its Api kind, so a
// command can report at either level.
client_core::CommandError command_error_from_api(ApiError error) {
  return client_core::CommandError{code_of(error), error.text()};
}

// Matches what command_error_from_api returns for the same error wrapped as ApiError::Store.
client_core::CommandError command_error_from_store(StoreError error) {
  return client_core::CommandError{code_of(error), error.text()};
}

}  // namespace velkor::compute_core
