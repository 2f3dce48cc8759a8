#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client_core/command_error.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "client_core/sign_in_slot_error.h"
#include "common/error.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/store_error.h"

namespace velkor::compute_core {

// The error of the onboarding operations: sign-in start and completion, enrolment in a workspace,
// enrolment and restore with a grant. Its first four kinds are those of the sign-in slot's error,
// which converts into it.
struct OnboardingError : common::VariantAccess<OnboardingError> {
  using SignIn = client_core::SignInSlotError::SignIn;
  using Platform = client_core::SignInSlotError::Platform;
  using NotAccepted = client_core::SignInSlotError::NotAccepted;
  using NoSignIn = client_core::SignInSlotError::NoSignIn;
  struct NameEmpty {
    bool operator==(const NameEmpty&) const = default;
  };
  struct Api {
    ApiError error;
    bool operator==(const Api&) const = default;
  };

  using Kind = std::variant<SignIn, Platform, NotAccepted, NoSignIn, NameEmpty, Api>;

  template <class V>
  requires common::OneOf<V, SignIn, Platform, NotAccepted, NoSignIn, NameEmpty, Api> OnboardingError(V&& v)
      : kind(std::forward<V>(v)) {}

  // Wrapping shorthands for the wrapped families, and the widening of a sign-in slot's error.
  OnboardingError(client_core::SignInError error) : kind(SignIn{std::move(error)}) {}
  OnboardingError(client_core::PlatformRequestError error) : kind(Platform{std::move(error)}) {}
  OnboardingError(ApiError error) : kind(Api{std::move(error)}) {}
  OnboardingError(client_core::SignInSlotError error);

  std::string text() const;

  bool operator==(const OnboardingError&) const = default;

  Kind kind;
};

// For `begin_sign_in` and `complete_sign_in`.
client_core::CommandError command_error_from_onboarding(OnboardingError error);

// For `enroll_in_workspace`, `enroll_with_grant` and `restore_with_grant`; the same codes as
// `command_error_from_onboarding` on the kinds both share.
client_core::CommandError command_error_from_enrollment(OnboardingError error);

// For `recover` and the daemon's failed status.
client_core::CommandError command_error_from_api(ApiError error);

// The state-store rows, applied directly by the supervisor's start and by sign-out.
client_core::CommandError command_error_from_store(StoreError error);

}  // namespace velkor::compute_core
