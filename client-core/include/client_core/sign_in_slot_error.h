#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "common/error.h"

namespace velkor::client_core {

// The failure of a sign-in slot operation (start, completion, the credential of a completed
// sign-in): the kinds of the onboarding error that a sign-in produces. A sign-in never fails with an
// identity error, so this family stops here; the enrolment commands widen it into compute-core's
// `OnboardingError`, whose kinds these are.
struct SignInSlotError : common::VariantAccess<SignInSlotError> {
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

  using Kind = std::variant<SignIn, Platform, NotAccepted, NoSignIn>;

  template <class V>
  requires common::OneOf<V, SignIn, Platform, NotAccepted, NoSignIn> SignInSlotError(V&& v)
      : kind(std::forward<V>(v)) {}

  // Wrapping shorthands for the two wrapped families.
  SignInSlotError(SignInError error) : kind(SignIn{std::move(error)}) {}
  SignInSlotError(PlatformRequestError error) : kind(Platform{std::move(error)}) {}

  std::string text() const;

  bool operator==(const SignInSlotError&) const = default;

  Kind kind;
};

}  // namespace velkor::client_core
