// The fixed tables from each error kind to the code the interface words; codes never depend on
// the text.
#include <array>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "client_core/command_error.h"
#include "client_core/onboarding_error.h"

namespace velkor::client_core {

namespace {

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
static_assert(static_cast<std::size_t>(ErrorCode::unexpected) + 1 == kErrorCodeCount);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ErrorCode code_of(const SignInError& error) {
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

ErrorCode code_of(const PlatformRequestError& error) {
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

ErrorCode code_of(const MachineIdentityError& error) {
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

ErrorCode code_of(const StoreError& error) {
  return std::visit(Overloaded{
                        [](const StoreError::Backend&) { return ErrorCode::stateUnreadable; },
                        [](const StoreError::Corrupt&) { return ErrorCode::stateUnreadable; },
                        [](const StoreError::CannotStoreHere&) { return ErrorCode::secretStoreUnavailable; },
                        [](const StoreError::MissingMachineKey&) { return ErrorCode::machineKeyMissing; },
                    },
                    error.kind);
}

ErrorCode code_of(const ApiError& error) {
  return std::visit(Overloaded{
                        [](const ApiError::NotEnrolled&) { return ErrorCode::notEnrolled; },
                        [](const ApiError::AlreadyEnrolled&) { return ErrorCode::alreadyEnrolled; },
                        [](const ApiError::OriginMismatch&) { return ErrorCode::enrolledElsewhere; },
                        [](const ApiError::SeedUnusable&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::SeedExport&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::EpochOutOfRange&) { return ErrorCode::identityUnusable; },
                        [](const ApiError::SessionDenied& e) {
                          return is_organization_suspended(e.error) ? ErrorCode::organizationSuspended
                                                                    : ErrorCode::identityRejected;
                        },
                        [](const ApiError::Identity& e) { return code_of(e.error); },
                        [](const ApiError::Control&) { return ErrorCode::offline; },
                        [](const ApiError::Store& e) { return code_of(e.error); },
                    },
                    error.kind);
}

ErrorCode code_of(const OnboardingError& error) {
  return std::visit(Overloaded{
                        [](const OnboardingError::SignIn& e) { return code_of(e.error); },
                        [](const OnboardingError::Platform& e) { return code_of(e.error); },
                        [](const OnboardingError::NotAccepted&) { return ErrorCode::signInRefused; },
                        [](const OnboardingError::NoSignIn&) { return ErrorCode::signInLost; },
                        [](const OnboardingError::NameEmpty&) { return ErrorCode::nameRequired; },
                        [](const OnboardingError::Api& e) { return code_of(e.error); },
                    },
                    error.kind);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kErrorCodeNames.size() ? kErrorCodeNames[index] : kErrorCodeNames.back();
}

nlohmann::ordered_json command_error_to_value(const CommandError& error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = std::string(error_code_name(error.code));
  value["detail"] = error.detail;
  return value;
}

std::string OnboardingError::text() const {
  return std::visit(
      Overloaded{
          [](const SignIn& e) { return e.error.text(); },
          [](const Platform& e) { return e.error.text(); },
          [](const NotAccepted&) -> std::string { return "this server did not accept the sign-in"; },
          [](const NoSignIn&) -> std::string { return "no sign-in is in progress"; },
          [](const NameEmpty&) -> std::string { return "the machine name must not be empty"; },
          [](const Api& e) { return e.error.text(); },
      },
      kind);
}

// The sign-in commands never produce the Api kind, but the table is total so that no error is
// ever dropped: it answers with the same row as the enrolment table.
CommandError command_error_from_onboarding(OnboardingError error) {
  return CommandError{code_of(error), error.text()};
}

CommandError command_error_from_enrollment(OnboardingError error) {
  return CommandError{code_of(error), error.text()};
}

CommandError command_error_from_api(ApiError error) {
  return CommandError{code_of(error), error.text()};
}

CommandError command_error_from_store(StoreError error) {
  return CommandError{code_of(error), error.text()};
}

}  // namespace velkor::client_core
