/*
 * Starts a NATS server, then the simulator, publishes both through the shared state, and only then
 * installs routes, which receive that state. A failed start returns its error at once.
 */
#include "testing/platform_world.h"

#include <mutex>
#include <utility>

namespace velkor::testing {

std::expected<void, std::string> PlatformWorld::start(PlatformWorldOptions options) {
  auto started_nats = NatsServer::start(
      {.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = std::move(options.keep_files_when)});
  if (!started_nats) return std::unexpected("nats-server: " + started_nats.error());
  nats = std::move(*started_nats);
  auto started_sim = PlatformSimulator::start();
  if (!started_sim) return std::unexpected("simulator: " + started_sim.error());
  sim = std::move(*started_sim);
  {
    // This scope releases the mutex before enrol() locks it.
    std::lock_guard lock(state.mutex);
    state.api_origin = sim->origin();
    state.nats = nats.get();
  }
  if (options.compute) enrol(std::move(*options.compute));
  for (const auto routes : options.routes) routes(*sim, state);
  return {};
}

void PlatformWorld::enrol(SimCompute compute) {
  std::lock_guard lock(state.mutex);
  auto id = compute.compute_id;
  // A compute with an id already enrolled replaces the earlier one.
  state.computes[std::move(id)] = std::move(compute);
}

}  // namespace velkor::testing
