// The routes every simulated platform serves, shared by the simulator program and the tests.
#include "testing/platform_simulator.h"

namespace velkor::testing {

void register_default_platform_routes(PlatformSimulator& sim) {
  sim.on("GET", "/healthz", [](const SimRequest&) { return SimResponse::json(200, {{"status", "ok"}}); });
}

}  // namespace velkor::testing
