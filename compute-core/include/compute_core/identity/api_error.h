/*
 * Gathers failures from different layers into one variant, so a caller holds a single error value
 * and branches on which alternative is set. Lower-level machine-identity and store errors are
 * wrapped whole, keeping their own detail, and convert implicitly. OnboardingError in turn wraps
 * this type as its `Api` kind.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client_core/machine_identity_error.h"
#include "common/error.h"
#include "compute_core/identity/store_error.h"

namespace velkor::compute_core {

// The failure of an identity or platform operation (enrolment, recovery, refresh, daemon work).
struct ApiError : common::VariantAccess<ApiError> {
  struct NotEnrolled {
    bool operator==(const NotEnrolled&) const = default;
  };
  struct AlreadyEnrolled {
    bool operator==(const AlreadyEnrolled&) const = default;
  };
  struct OriginMismatch {
    std::string origin;           // the origin that was asked for
    std::string enrolled_origin;  // the origin the stored state names
    bool operator==(const OriginMismatch&) const = default;
  };
  struct SeedUnusable {
    std::string message;
    bool operator==(const SeedUnusable&) const = default;
  };
  // Building a new state from a key pair that has no seed ends here, before anything is saved.
  struct SeedExport {
    std::string message;
    bool operator==(const SeedExport&) const = default;
  };
  // The persisted epoch is unsigned but the refresh works with a signed one, so
  // 9223372036854775808 (2^63) already ends here.
  struct EpochOutOfRange {
    bool operator==(const EpochOutOfRange&) const = default;
  };
  // Carries the failure that stopped the refresh retry loop. It has the same payload type as
  // `Identity`, so it must be constructed by name: a bare MachineIdentityError converts to
  // `Identity`.
  struct SessionDenied {
    client_core::MachineIdentityError error;
    bool operator==(const SessionDenied&) const = default;
  };
  struct Identity {
    client_core::MachineIdentityError error;
    bool operator==(const Identity&) const = default;
  };
  enum class ControlFailure { kTransport, kProtocol };
  struct Control {
    ControlFailure failure = ControlFailure::kTransport;
    std::string message;
    bool operator==(const Control&) const = default;
  };
  struct Store {
    StoreError error;
    bool operator==(const Store&) const = default;
  };

  using Kind = std::variant<NotEnrolled, AlreadyEnrolled, OriginMismatch, SeedUnusable, SeedExport,
                            EpochOutOfRange, SessionDenied, Identity, Control, Store>;

  // The constraint admits only the listed alternatives, which leaves copying and moving an
  // ApiError to the implicit constructors.
  template <class V>
  requires common::OneOf<V, NotEnrolled, AlreadyEnrolled, OriginMismatch, SeedUnusable, SeedExport,
                         EpochOutOfRange, SessionDenied, Identity, Control, Store>
  ApiError(V&& v) : kind(std::forward<V>(v)) {}

  // Wrapping shorthands: a machine-path failure is `Identity`, a store failure is `Store`.
  ApiError(client_core::MachineIdentityError error) : kind(Identity{std::move(error)}) {}
  ApiError(StoreError error) : kind(Store{std::move(error)}) {}

  std::string text() const;

  bool operator==(const ApiError&) const = default;

  Kind kind;
};

}  // namespace velkor::compute_core
