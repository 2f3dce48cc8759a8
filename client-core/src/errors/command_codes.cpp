// The fixed tables from each error kind to the code the interface words; codes never depend on
// the text.
#include <array>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "client_core/error_codes.h"

namespace velkor::client_core {

namespace {

// Each name stands at the position given by its code's numeric value, so a new code needs its name
// at the same place here as in the enum. Too many names do not compile, but too few do: the array
// then ends in empty names.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "signInUnsupported",
    "signInExpired",
    "signInDenied",
    "signInLost",
    "badServerAddress",
    "wrongServerAddress",
    "signInSessionExpired",
    "signInRefused",
    "notAllowed",
    "offline",
    "unexpectedServerResponse",
    "planLimit",
    "nameRequired",
    "alreadyEnrolled",
    "notEnrolled",
    "enrolledElsewhere",
    "grantRejected",
    "identityRejected",
    "organizationSuspended",
    "identityUnusable",
    "machineKeyMissing",
    "stateUnreadable",
    "secretStoreUnavailable",
    "notSaved",
    "updateUnverified",
    "updateNeedsPermission",
    "updateNotApplied",
    "updateWaitsForSession",
    "unexpected",
};
// Keeps `unexpected` the last enumerator, which error_code_name relies on when it falls back to
// the last name. The check covers the count of codes, not the order of the names.
static_assert(static_cast<std::size_t>(ErrorCode::unexpected) + 1 == kErrorCodeCount);

using common::Overloaded;

}  // namespace

// The visitor has no catch-all case, so a kind added to the variant needs a decision here before
// the code builds again. The same holds for the overloads below.
ErrorCode error_code_of(const SignInError& error) {
  return std::visit(Overloaded{
                        [](const SignInError::Unsupported&) { return ErrorCode::signInUnsupported; },
                        [](const SignInError::Transport&) { return ErrorCode::offline; },
                        [](const SignInError::Protocol&) { return ErrorCode::unexpectedServerResponse; },
                        [](const SignInError::Expired&) { return ErrorCode::signInExpired; },
                        [](const SignInError::Denied&) { return ErrorCode::signInDenied; },
                        [](const SignInError::UnusableOrigin&) { return ErrorCode::badServerAddress; },
                        [](const SignInError::OriginMismatch&) { return ErrorCode::wrongServerAddress; },
                    },
                    error.kind);
}

// NotAllowed and TermsNotAccepted share one code; what tells them apart is the wording from
// PlatformRequestError::text().
ErrorCode error_code_of(const PlatformRequestError& error) {
  return std::visit(
      Overloaded{
          [](const PlatformRequestError::SessionExpired&) { return ErrorCode::signInSessionExpired; },
          [](const PlatformRequestError::NotAllowed&) { return ErrorCode::notAllowed; },
          [](const PlatformRequestError::TermsNotAccepted&) { return ErrorCode::notAllowed; },
          [](const PlatformRequestError::Transport&) { return ErrorCode::offline; },
          [](const PlatformRequestError::Protocol&) { return ErrorCode::unexpectedServerResponse; },
          [](const PlatformRequestError::PlanLimit&) { return ErrorCode::planLimit; },
      },
      error.kind);
}

// Denied becomes grantRejected whatever its status or body, so a suspended organization is not
// singled out here; is_organization_suspended answers that. RateLimited counts as offline although
// the server did answer.
ErrorCode error_code_of(const MachineIdentityError& error) {
  return std::visit(
      Overloaded{
          [](const MachineIdentityError::Denied&) { return ErrorCode::grantRejected; },
          [](const MachineIdentityError::Transport&) { return ErrorCode::offline; },
          [](const MachineIdentityError::RateLimited&) { return ErrorCode::offline; },
          [](const MachineIdentityError::Protocol&) { return ErrorCode::unexpectedServerResponse; },
          [](const MachineIdentityError::EpochMismatch&) { return ErrorCode::unexpectedServerResponse; },
      },
      error.kind);
}

// The two wrapping kinds hand their inner error to the overloads above, so an expired sign-in
// yields signInExpired whether or not it comes wrapped in a slot error.
ErrorCode error_code_of(const SignInSlotError& error) {
  return std::visit(Overloaded{
                        [](const SignInSlotError::SignIn& e) { return error_code_of(e.error); },
                        [](const SignInSlotError::Platform& e) { return error_code_of(e.error); },
                        [](const SignInSlotError::NotAccepted&) { return ErrorCode::signInRefused; },
                        [](const SignInSlotError::NoSignIn&) { return ErrorCode::signInLost; },
                    },
                    error.kind);
}

std::string_view error_code_name(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value outside the enum, such as one made by a cast, gets the last name, "unexpected",
  // instead of reading past the array.
  return index < kErrorCodeNames.size() ? kErrorCodeNames[index] : kErrorCodeNames.back();
}

// ordered_json keeps insertion order, so `code` is written before `detail`.
nlohmann::ordered_json command_error_to_value(const CommandError& error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = std::string(error_code_name(error.code));
  value["detail"] = error.detail;
  return value;
}

}  // namespace velkor::client_core
