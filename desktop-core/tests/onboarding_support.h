#pragma once

// A small world for the supervisor and onboarding tests: a run time, the platform simulator with its
// enrolment and session routes, a state store over a temporary directory (with a counting seed store,
// or the real secret service) and the supervisor over them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/nkeys.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "desktop_core/compute_supervisor.h"
#include "platform/opener.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"

namespace velkor::desktop_core::test {

using namespace std::chrono_literals;
using compute_core::StoreError;
using testing::eventually;

inline constexpr auto kBoundedWait = 30s;
// A grant token as the platform issues them: 32 bytes, unpadded base64url.
inline constexpr const char* kGrant = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr const char* kOtherGrant = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
inline constexpr const char* kAccessToken = "access-token-of-user-1";

// A seed store that counts what it is asked and refuses on request.
class CountingSeedStore final : public compute_core::MachineSeedStore {
 public:
  std::expected<std::optional<std::string>, StoreError> read_seed() override {
    std::lock_guard lock(mu);
    return seed;
  }
  std::expected<void, StoreError> write_seed(std::string_view value) override {
    std::lock_guard lock(mu);
    ++writes;
    seed = std::string(value);
    return {};
  }
  std::expected<void, StoreError> delete_seed() override {
    std::lock_guard lock(mu);
    if (refuse_delete)
      return std::unexpected(StoreError(StoreError::Backend{"keyring delete failed: refused"}));
    seed.reset();
    return {};
  }
  std::expected<void, StoreError> probe() override { return {}; }

  std::mutex mu;
  std::optional<std::string> seed;
  int writes = 0;
  bool refuse_delete = false;
};

// The real store, counting loads and clears; `on_clear` looks at the world as each clear begins.
class ObservedStore final : public compute_core::ComputeStateStore {
 public:
  using ComputeStateStore::ComputeStateStore;
  std::expected<std::optional<compute_core::PersistedComputeState>, StoreError> load_persisted_state()
      override {
    ++loads;
    return ComputeStateStore::load_persisted_state();
  }
  std::expected<void, StoreError> clear_persisted_state() override {
    ++clears;
    if (on_clear) on_clear();
    return ComputeStateStore::clear_persisted_state();
  }
  std::atomic<int> loads{0};
  std::atomic<int> clears{0};
  std::function<void()> on_clear;
};

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(kBoundedWait) != std::future_status::ready)
    throw std::runtime_error("the task did not finish");
  return future.get();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Members are public so that table cases can arrange the world they run in.
class OnboardingWorld : public ::testing::Test {
 public:
  void SetUp() override {
    // The daemons these tests start connect CONTROL with the credentials the platform hands out.
    const auto world =
        world_.start({.routes = {testing::register_enrollment_routes, testing::register_session_routes,
                                 testing::register_runtime_routes, testing::register_inventory_routes}});
    ASSERT_TRUE(world) << world.error();
    std::lock_guard lock(platform_.mutex);
    platform_.access_tokens[kAccessToken] = "user-1";
    platform_.enrollment_grants[kGrant] = {"org-1", "ws-1"};
  }

  void TearDown() override {
    if (supervisor_) run(rt_, supervisor_->shutdown());
    supervisor_.reset();
    sim_.reset();
    nats_.reset();
  }

  std::filesystem::path state_path() const { return dir_ / "com.velkor.desktop" / "compute-state.json"; }

  // The supervisor over a state store with `seeds` (the counting store when none is given).
  ComputeSupervisor& make_supervisor(std::shared_ptr<compute_core::MachineSeedStore> seeds = nullptr) {
    if (!seeds) seeds = seeds_;
    return make_supervisor_over(
        std::make_shared<compute_core::ComputeStateStore>(state_path(), std::move(seeds)));
  }

  ComputeSupervisor& make_supervisor_over(std::shared_ptr<compute_core::ComputeStateStore> store) {
    store_ = std::move(store);
    supervisor_ = std::make_shared<ComputeSupervisor>(
        SupervisorOptions{rt_.executor(), &rt_.blocking(), store_, clock_, opener_, sim_->origin()});
    return *supervisor_;
  }

  std::optional<compute_core::PersistedComputeState> stored_state() {
    auto fresh = compute_core::ComputeStateStore(state_path(), seeds_);
    auto loaded = fresh.load_persisted_state();
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  // A stored state for a machine the platform knows, with its seed in the counting store.
  void store_enrolled_machine() {
    const auto key = common::NKeyPair::create_user().value();
    compute_core::PersistedComputeState state;
    state.api_public_origin = sim_->origin();
    state.nkey_seed = key.seed_text().value();
    state.owner_user_id = "user-1";
    state.compute_id = "cmp-1";
    state.org_id = "org-1";
    state.workspace_id = "ws-1";
    state.public_nkey = key.public_key();
    state.session_id = "ses-1";
    state.connection_epoch = 1;
    state.control_protocol_version = 1;
    ASSERT_TRUE(store_->save_persisted_state(state));
    world_.enrol({"cmp-1", "org-1", "ws-1", key.public_key(), "ses-1", "user-1", 1, 0, "token-1"});
  }

  compute_core::ComputeStatus status() const { return supervisor_->status().borrow(); }
  bool daemon_in_slot() {
    auto slot = supervisor_->daemon_slot().try_lock();
    return slot && (*slot)->has_value() && !(**slot)->task.is_finished();
  }
  bool running() const { return status().is<compute_core::ComputeStatus::Running>(); }

  std::size_t requests_to(std::string_view path) const { return sim_->requests_for("POST", path).size(); }

  runtime::Runtime rt_{2, 4};
  testing::ScratchDir dir_{"onboard"};
  // Workload containers advertise nothing: no test waits for the routable-address detection.
  testing::ScopedEnv advertise_{"VELKOR_COMPUTE_CONTAINER_ADVERTISE_IP", "none"};
  // The simulated platform; its parts under the names the tests use.
  testing::PlatformWorld world_;
  std::unique_ptr<testing::NatsServer>& nats_ = world_.nats;
  std::unique_ptr<testing::PlatformSimulator>& sim_ = world_.sim;
  testing::SimPlatformState& platform_ = world_.state;
  std::shared_ptr<CountingSeedStore> seeds_ = std::make_shared<CountingSeedStore>();
  std::shared_ptr<compute_core::ComputeStateStore> store_;
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  // Where the sign-in's verification page goes; none: nowhere.
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<ComputeSupervisor> supervisor_;
};

}  // namespace velkor::desktop_core::test
