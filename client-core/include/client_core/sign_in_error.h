#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velkor::client_core {

// The failure of a step of the device-code sign-in. Its text reaches the interface as the detail
// of the command error.
struct SignInError : common::VariantAccess<SignInError> {
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  struct Transport {
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  struct Denied {
    bool operator==(const Denied&) const = default;
  };
  struct UnusableOrigin {
    std::string origin;
    std::string reason;
    bool operator==(const UnusableOrigin&) const = default;
  };
  struct OriginMismatch {
    std::string configured_origin;  // what the API's sign-in configuration names
    std::string origin_in_use;
    bool operator==(const OriginMismatch&) const = default;
  };

  using Kind =
      std::variant<Unsupported, Transport, Protocol, Expired, Denied, UnusableOrigin, OriginMismatch>;

  template <class V>
  requires common::OneOf<V, Unsupported, Transport, Protocol, Expired, Denied, UnusableOrigin, OriginMismatch>
  SignInError(V&& v) : kind(std::forward<V>(v)) {}

  std::string text() const;

  bool operator==(const SignInError&) const = default;

  Kind kind;
};

}  // namespace velkor::client_core
