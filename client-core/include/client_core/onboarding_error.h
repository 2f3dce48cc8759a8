#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client_core/api_error.h"
#include "client_core/command_error.h"
#include "client_core/error_family.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "client_core/store_error.h"

namespace velkor::client_core {

// The error of the onboarding operations: sign-in start and completion, enrolment in a workspace,
// enrolment and restore with a grant.
struct OnboardingError : detail::VariantAccess<OnboardingError> {
  struct SignIn {
    SignInError error;
    bool operator==(const SignIn&) const = default;
  };
  struct Platform {
    PlatformRequestError error;
    bool operator==(const Platform&) const = default;
  };
  struct NotAccepted {
    bool operator==(const NotAccepted&) const = default;
  };
  struct NoSignIn {
    bool operator==(const NoSignIn&) const = default;
  };
  struct NameEmpty {
    bool operator==(const NameEmpty&) const = default;
  };
  struct Api {
    ApiError error;
    bool operator==(const Api&) const = default;
  };

  using Kind = std::variant<SignIn, Platform, NotAccepted, NoSignIn, NameEmpty, Api>;

  template <class V>
  requires detail::OneOf<V, SignIn, Platform, NotAccepted, NoSignIn, NameEmpty, Api> OnboardingError(V&& v)
      : kind(std::forward<V>(v)) {}

  // Wrapping shorthands for the three wrapped families.
  OnboardingError(SignInError error) : kind(SignIn{std::move(error)}) {}
  OnboardingError(PlatformRequestError error) : kind(Platform{std::move(error)}) {}
  OnboardingError(ApiError error) : kind(Api{std::move(error)}) {}

  std::string text() const;

  bool operator==(const OnboardingError&) const = default;

  Kind kind;
};

// For `begin_sign_in` and `complete_sign_in`.
CommandError command_error_from_onboarding(OnboardingError error);

// For `enroll_in_workspace`, `enroll_with_grant` and `restore_with_grant`; the same codes as
// `command_error_from_onboarding` on the kinds both share.
CommandError command_error_from_enrollment(OnboardingError error);

// For `recover` and the daemon's failed status.
CommandError command_error_from_api(ApiError error);

// The state-store rows, applied directly by the supervisor's start and by sign-out.
CommandError command_error_from_store(StoreError error);

}  // namespace velkor::client_core
