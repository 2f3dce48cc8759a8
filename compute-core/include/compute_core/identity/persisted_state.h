#pragma once

// The enrolled machine's state record: its file format (`compute-state.json`), updates from fresh
// credentials, and the construction of a new state at enrolment and recovery.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/nkeys.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/store_error.h"

namespace velkor::compute_core {

// A real state is well under 4 KiB; a file far beyond that is not one of ours and is not read whole.
inline constexpr std::size_t kMaxStateFileBytes = 1 << 20;

// The file text: pretty-printed with two-space indentation, members in the record's order, no final
// line break. The seed is always written as "" (it lives in the credential store) and an absent owner
// as null.
std::string encode_persisted_state(const PersistedComputeState& state);

// Reads a file text: an object whose members may come in any order (unknown ones are ignored, every
// member but `owner_user_id` is required), or an array of the thirteen values in field order. A
// duplicate member, a wrong type or anything but white space after the value is refused; the message
// carries " at line L column C" when the reader knows the place; the failure is the state's corruption.
// The version is not checked here.
std::expected<PersistedComputeState, StoreError> decode_persisted_state(std::string_view text);

// Copies the bundle's identity, session, NATS servers, epoch, revision and protocol version into the
// state (never its tokens or expiry times). True when any field of the state changed.
bool apply_credentials(PersistedComputeState& state, const CredentialBundle& bundle);

// Persists a state (the store's save).
using SaveStateStep = std::function<std::expected<void, StoreError>(const PersistedComputeState&)>;

// A new version-2 state for `key_pair` (whose seed becomes `nkey_seed`) from a fresh bundle, saved
// with `save`. A key pair without a seed fails with SeedExport before anything is saved; a failed save
// is returned as the Store variant.
std::expected<PersistedComputeState, ApiError> build_persisted_state(std::string_view api_origin,
                                                                     const common::NKeyPair& key_pair,
                                                                     std::optional<std::string> owner_user_id,
                                                                     const CredentialBundle& bundle,
                                                                     const SaveStateStep& save);

}  // namespace velkor::compute_core
