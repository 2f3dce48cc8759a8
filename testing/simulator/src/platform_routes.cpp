// The routes every simulated platform serves, shared by the simulator program and the tests.
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::testing {

void register_default_platform_routes(PlatformSimulator& sim) {
  sim.on("GET", "/healthz", [](const SimRequest&) { return SimResponse::json(200, {{"status", "ok"}}); });
}

// The health route and every area of the simulated platform over `state`, which must outlive
// the simulator's handlers.
void register_default_platform_routes(PlatformSimulator& sim, SimPlatformState& state) {
  register_default_platform_routes(sim);
  register_sign_in_routes(sim, state);
  register_enrollment_routes(sim, state);
  register_session_routes(sim, state);
  register_release_routes(sim, state);
  register_app_release_routes(sim, state);
  register_runtime_routes(sim, state);
  register_instance_grant_routes(sim, state);
  register_inventory_routes(sim, state);
  register_platform_jwks_routes(sim, state);
  register_session_event_routes(sim, state);
  register_identity_routes(sim, state);
}

}  // namespace velkor::testing
