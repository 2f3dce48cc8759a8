#pragma once

// Recovery: re-establishing the machine identity of an enrolled Compute with a recovery grant, keeping
// the stored machine key when it is usable and making a fresh one when it is gone.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "compute_core/identity/api_error.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::desktop_core {

// Probes the credential store, then, holding the daemon slot: reads the stored state, settles the
// origin (a passed origin must equal the stored one; without a state, the passed or the built-in
// one), the machine key, the API client and the grant proof, and only then stops the running daemon,
// posts the recovery, checks the answer, saves the new state and starts the daemon again. A failure
// before the stop leaves the daemon running; a failure after it leaves the daemon stopped, the stored
// state and seed as they were, and (when a daemon was stopped) the status `failed` with the error's
// code and recovery offered. It does not touch the sign-in slot.
boost::asio::awaitable<std::expected<void, compute_core::ApiError>> recover_machine(
    std::optional<std::string> api_origin, ComputeSupervisor& supervisor, std::string grant_token,
    std::optional<std::string> owner_token);

}  // namespace velkor::desktop_core
