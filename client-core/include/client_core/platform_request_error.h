/*
 * Carries a failed sign-in request as one of six cases in a variant, each with only its own data,
 * and is wrapped whole as the `Platform` case of the slot and onboarding errors.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velkor::client_core {

// The failure of one request made with the person's sign-in token (the sign-in path).
struct PlatformRequestError : common::VariantAccess<PlatformRequestError> {
  struct SessionExpired {
    bool operator==(const SessionExpired&) const = default;
  };
  struct NotAllowed {
    std::string excerpt;
    bool operator==(const NotAllowed&) const = default;
  };
  struct TermsNotAccepted {
    std::optional<std::string> accept_url;
    std::string message;
    bool operator==(const TermsNotAccepted&) const = default;
  };
  struct Transport {
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  // `sign_in_request` also builds this when its decoder refuses the answer's JSON, prefixing the
  // decoder's text with "invalid response body: ".
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct PlanLimit {
    std::optional<std::string> plans_sentence;  // "See plans: <link>"
    std::string message;
    bool operator==(const PlanLimit&) const = default;
  };

  using Kind = std::variant<SessionExpired, NotAllowed, TermsNotAccepted, Transport, Protocol, PlanLimit>;

  // Implicit, so a bare case converts to the error. Unconstrained, it would beat the copy
  // constructor for a non-const `PlatformRequestError`; a new case must join both this list and
  // `Kind`.
  template <class V>
  requires common::OneOf<V, SessionExpired, NotAllowed, TermsNotAccepted, Transport, Protocol, PlanLimit>
  PlatformRequestError(V&& v) : kind(std::forward<V>(v)) {}

  std::string text() const;

  bool operator==(const PlatformRequestError&) const = default;

  Kind kind;
};

}  // namespace velkor::client_core
