// The compute daemon as the product wires it, for the benchmarks that run one against the platform
// simulator: an enrolled state, the product's handles (the seed kept in memory) and a run with its
// stop token.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/nkeys.h"
#include "compute_core/daemon/daemon.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace velkor::bench {

// Keeps the seed in memory: the benchmarks need no credential store.
class MemorySeedStore final : public compute_core::MachineSeedStore {
 public:
  std::expected<std::optional<std::string>, compute_core::StoreError> read_seed() override { return seed; }
  std::expected<void, compute_core::StoreError> write_seed(std::string_view value) override {
    seed = std::string(value);
    return {};
  }
  std::expected<void, compute_core::StoreError> delete_seed() override { return {}; }
  std::expected<void, compute_core::StoreError> probe() override { return {}; }
  std::optional<std::string> seed;
};

// A compute enrolled in "org-1", workspace "ws-1", at the platform `origin`.
inline compute_core::PersistedComputeState enrolled_state(const common::NKeyPair& key,
                                                          const std::string& origin,
                                                          const std::string& compute_id) {
  compute_core::PersistedComputeState state;
  state.api_public_origin = origin;
  state.nkey_seed = key.seed_text().value();
  state.compute_id = compute_id;
  state.org_id = "org-1";
  state.workspace_id = "ws-1";
  state.public_nkey = key.public_key();
  state.session_id = "ses-1";
  state.connection_epoch = 1;
  state.control_protocol_version = 1;
  return state;
}

inline compute_core::DaemonHandles product_handles(runtime::Runtime& rt, const std::filesystem::path& dir) {
  auto seeds = std::make_shared<MemorySeedStore>();
  compute_core::DaemonHandles handles{
      std::make_shared<compute_core::ComputeStateStore>(dir / "compute-state.json", seeds),
      std::make_shared<runtime::WatchSender<compute_core::ComputeStatus>>(
          runtime::make_watch(compute_core::ComputeStatus::not_enrolled()).first),
      std::make_shared<runtime::WatchSender<compute_core::Reachability>>(
          runtime::make_watch(compute_core::Reachability::kUnknown).first),
      &rt.blocking(),
      std::make_shared<runtime::SystemClock>(),
      std::nullopt};
  handles.client_version = "0.1.0";
  return handles;
}

// A daemon run on `rt` with the given handles and a stop token.
struct RunningDaemon {
  RunningDaemon(runtime::Runtime& rt, compute_core::PersistedComputeState state,
                compute_core::DaemonHandles handles)
      : status(handles.status),
        task(runtime::spawn(rt.executor(),
                            compute_core::run_daemon(std::move(state), std::move(handles), stop))) {}

  void stop_and_join(runtime::Runtime& rt) {
    stop.cancel();
    auto joined = boost::asio::co_spawn(rt.executor(), task.join(), boost::asio::use_future);
    joined.wait_for(std::chrono::seconds(10));
  }

  runtime::CancellationToken stop;
  std::shared_ptr<runtime::WatchSender<compute_core::ComputeStatus>> status;
  runtime::JoinHandle<void> task;
};

}  // namespace velkor::bench
