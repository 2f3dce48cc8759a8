#pragma once

// Helpers the machine identity's exchanges with the platform share.

#include <expected>
#include <string>
#include <utility>

#include "client_core/machine_identity_error.h"

namespace velkor::compute_core {

inline std::unexpected<client_core::MachineIdentityError> protocol_error(std::string message) {
  return std::unexpected(
      client_core::MachineIdentityError(client_core::MachineIdentityError::Protocol{std::move(message)}));
}

}  // namespace velkor::compute_core
