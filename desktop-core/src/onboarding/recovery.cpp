#include "desktop_core/recovery.h"

#include <utility>

#include "client_core/api_origin.h"
#include "client_core/deployment.h"
#include "common/log.h"
#include "compute_core/identity/grant_proof.h"
#include "compute_core/identity/onboarding_error.h"
#include "onboarding/grant_exchange.h"

namespace velkor::desktop_core {

namespace {

using client_core::MachineIdentityError;
using compute_core::ApiError;
using compute_core::PersistedComputeState;
using compute_core::StoreError;
using namespace onboarding_detail;

constexpr std::string_view kRecoveriesPath = "/api/compute/recoveries";
constexpr std::string_view kRecoveryResponse = "RecoveryResponse";
// The machine-key warning belongs to the compute's identity, not to the supervisor.
constexpr std::string_view kDaemonLogTarget = "velkor_compute_core::daemon";

// What recovery keeps of the state it finds.
struct FoundState {
  std::optional<PersistedComputeState> state;
  bool key_missing = false;
};

// The stored state, or what is left of it when its machine key is gone (recovery then makes a fresh
// key); any other store failure refuses the recovery.
std::expected<FoundState, ApiError> keep_found_state(
    std::expected<std::optional<PersistedComputeState>, StoreError> loaded) {
  FoundState found;
  if (loaded) {
    found.state = std::move(*loaded);
  } else if (auto* missing = loaded.error().get_if<StoreError::MissingMachineKey>()) {
    common::logger(kDaemonLogTarget)
        ->warn(common::log_fields("machine key is gone; recovering this machine with a fresh key",
                                  {{"detail", missing->message}}));
    found.state = missing->state;
    found.key_missing = true;
  } else {
    return std::unexpected(ApiError(std::move(loaded.error())));
  }
  return found;
}

// The stored origin, which a passed one must equal; without a state the passed or the built-in one.
std::expected<std::string, ApiError> recovery_origin(const std::optional<std::string>& api_origin,
                                                     const FoundState& found) {
  if (found.state) {
    if (api_origin && *api_origin != found.state->api_public_origin) {
      return std::unexpected(ApiError(ApiError::OriginMismatch{*api_origin, found.state->api_public_origin}));
    }
    return found.state->api_public_origin;
  }
  return api_origin.value_or(client_core::built_in_api_origin());
}

// The stored machine key, or a fresh one when there is no state or its key is gone.
std::expected<common::NKeyPair, ApiError> recovery_key(const FoundState& found) {
  auto key = (!found.state || found.key_missing) ? common::NKeyPair::create_user()
                                                 : common::NKeyPair::from_seed_text(found.state->nkey_seed);
  if (!key) {
    if (found.state && !found.key_missing) {
      return std::unexpected(ApiError(ApiError::SeedUnusable{key.error().message()}));
    }
    return std::unexpected(
        ApiError(MachineIdentityError::Protocol{"cannot make a machine key: " + key.error().message()}));
  }
  return std::move(*key);
}

}  // namespace

boost::asio::awaitable<std::expected<void, ApiError>> recover_machine(
    std::optional<std::string> api_origin, ComputeSupervisor& supervisor, std::string grant_token,
    std::optional<std::string> owner_token) {
  if (auto probed = co_await probe_store(supervisor); !probed)
    co_return std::unexpected(ApiError(probed.error()));

  auto slot = co_await supervisor.daemon_slot().lock();

  // Everything that can refuse the recovery without asking the platform is settled before the running
  // daemon is stopped, so a mistyped grant or origin never takes a working machine offline. Reading
  // the state while the daemon runs is safe: what recovery keeps of it (origin, seed, owner) is never
  // changed by the daemon, and the file is replaced in one rename.
  auto loaded = co_await supervisor.load_compute_state();
  auto found = keep_found_state(std::move(loaded));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto origin = recovery_origin(api_origin, *found);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  auto key = recovery_key(*found);
  if (!key) co_return std::unexpected(std::move(key.error()));

  const std::optional<std::string> previous_owner = found->state ? found->state->owner_user_id : std::nullopt;
  found->state.reset();

  auto api = client_core::build_api_client(*origin);
  if (!api) co_return std::unexpected(ApiError(std::move(api.error())));
  auto proof = compute_core::build_grant_proof(*origin, *key, compute_core::kRecoveryProofProfile,
                                               grant_token, owner_token);
  if (!proof) co_return std::unexpected(ApiError(std::move(proof.error())));

  // The old and the new daemon never run together: the old one has ended before the request goes out.
  const bool stopped_a_daemon = slot->has_value();
  auto running = std::exchange(*slot, std::nullopt);
  co_await ComputeSupervisor::stop_daemon(std::move(running));

  auto exchange_and_save = [&]() -> boost::asio::awaitable<std::expected<PersistedComputeState, ApiError>> {
    const bool signed_in = owner_token.has_value();
    auto granted =
        co_await exchange_grant(std::move(*api), std::string(kRecoveriesPath),
                                compute_core::kRecoveryProofProfile, std::string(kRecoveryResponse), *key,
                                std::move(grant_token), std::move(*proof), std::move(owner_token));
    if (!granted) co_return std::unexpected(ApiError(std::move(granted.error())));
    auto owner = signed_in ? std::move(granted->owner) : previous_owner;
    co_return co_await save_new_state(supervisor, *origin, *key, std::move(owner), granted->bundle);
  };
  auto outcome = co_await exchange_and_save();
  if (!outcome) {
    // The stopped daemon is not started again: the platform may already have replaced its session, or
    // a failed save may have replaced its seed. The status must not keep saying `running`.
    if (stopped_a_daemon) {
      supervisor.publish_status(
          compute_core::ComputeStatus::failed(compute_core::command_error_from_api(outcome.error()), true));
    }
    co_return std::unexpected(std::move(outcome.error()));
  }

  *slot = supervisor.start_daemon(std::move(*outcome));
  co_return std::expected<void, ApiError>{};
}

}  // namespace velkor::desktop_core
