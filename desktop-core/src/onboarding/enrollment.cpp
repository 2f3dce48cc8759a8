#include "desktop_core/enrollment.h"

#include <utility>

#include "client_core/api_origin.h"
#include "onboarding/grant_exchange.h"

namespace velkor::desktop_core {

namespace {

using client_core::MachineIdentityError;
using compute_core::ApiError;
using compute_core::PersistedComputeState;
using namespace onboarding_detail;

constexpr std::string_view kEnrollmentsPath = "/api/compute/enrollments";
constexpr std::string_view kEnrollmentResponse = "EnrollmentResponse";

}  // namespace

boost::asio::awaitable<std::expected<void, ApiError>> enroll_machine(std::string api_origin,
                                                                     ComputeSupervisor& supervisor,
                                                                     std::string grant_token,
                                                                     std::optional<std::string> owner_token) {
  // A credential store that cannot hold the seed fails the enrolment before anything is locked or sent.
  if (auto probed = co_await probe_store(supervisor); !probed)
    co_return std::unexpected(ApiError(probed.error()));

  {
    auto slot = co_await supervisor.daemon_slot().lock();
    auto loaded = co_await supervisor.load_compute_state();
    if (!loaded) co_return std::unexpected(ApiError(std::move(loaded.error())));
    if (*loaded) co_return std::unexpected(ApiError(ApiError::AlreadyEnrolled{}));

    auto key = common::NKeyPair::create_user();
    if (!key) {
      co_return std::unexpected(
          ApiError(MachineIdentityError::Protocol{"cannot make a machine key: " + key.error().message()}));
    }
    auto api = client_core::build_api_client(api_origin);
    if (!api) co_return std::unexpected(ApiError(std::move(api.error())));
    // The proof binds the origin exactly as passed: the text the client was built for and the state stores.
    auto proof = compute_core::build_grant_proof(api_origin, *key, compute_core::kEnrollmentProofProfile,
                                                 grant_token, owner_token);
    if (!proof) co_return std::unexpected(ApiError(std::move(proof.error())));

    // A daemon can still run without a stored state (its file was removed behind its back): it ends
    // before the request goes out, so two daemons never run together.
    const bool stopped_a_daemon = slot->has_value();
    auto running = std::exchange(*slot, std::nullopt);
    co_await ComputeSupervisor::stop_daemon(std::move(running));

    auto exchange_and_save = [&]() -> boost::asio::awaitable<std::expected<PersistedComputeState, ApiError>> {
      auto granted =
          co_await exchange_grant(std::move(*api), std::string(kEnrollmentsPath),
                                  compute_core::kEnrollmentProofProfile, std::string(kEnrollmentResponse),
                                  *key, std::move(grant_token), std::move(*proof), std::move(owner_token));
      if (!granted) co_return std::unexpected(ApiError(std::move(granted.error())));
      co_return co_await save_new_state(supervisor, std::move(api_origin), *key, std::move(granted->owner),
                                        granted->bundle);
    };
    auto state = co_await exchange_and_save();
    if (!state) {
      // The stopped daemon had no state to serve; the status must not keep saying `running`.
      if (stopped_a_daemon) supervisor.publish_status(compute_core::ComputeStatus::not_enrolled());
      co_return std::unexpected(std::move(state.error()));
    }

    *slot = supervisor.start_daemon(std::move(*state));
  }

  // Only after the daemon slot is released: the two slots are never held together.
  supervisor.forget_sign_in();
  co_return std::expected<void, ApiError>{};
}

}  // namespace velkor::desktop_core
