#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velkor::client_core {

// The failure of one request made on behalf of the machine (the machine path).
struct MachineIdentityError : common::VariantAccess<MachineIdentityError> {
  // A 4xx answer other than 429; `body` is the answer's excerpt (with the route sentence for a 404).
  struct Denied {
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const Denied&) const = default;
  };
  struct Transport {
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  struct RateLimited {
    std::string excerpt;
    std::optional<std::uint64_t> retry_after_seconds;
    bool operator==(const RateLimited&) const = default;
  };
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct EpochMismatch {
    std::uint64_t machine_epoch = 0;
    std::uint64_t api_epoch = 0;
    bool operator==(const EpochMismatch&) const = default;
  };

  using Kind = std::variant<Denied, Transport, RateLimited, Protocol, EpochMismatch>;

  template <class V>
  requires common::OneOf<V, Denied, Transport, RateLimited, Protocol, EpochMismatch> MachineIdentityError(
      V&& v)
      : kind(std::forward<V>(v)) {}

  // The display text, e.g. "machine identity transport error: ...".
  std::string text() const;

  bool operator==(const MachineIdentityError&) const = default;

  Kind kind;
};

// The status and the top-level string `code` of a denial's body read as a JSON object; nothing for
// every other variant or body.
std::optional<std::pair<std::uint16_t, std::string>> api_error_code(const MachineIdentityError& error);

// A denial with HTTP 403 whose body carries the top-level code "organization_suspended".
bool is_organization_suspended(const MachineIdentityError& error);

}  // namespace velkor::client_core
