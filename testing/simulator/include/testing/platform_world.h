#pragma once

// The simulated platform as an agent meets it: nats-server in JWT mode, whose user JWTs the platform
// hands out, the platform simulator serving the chosen route areas over one state, and, when asked,
// one enrolled Compute. Tests and benchmarks hold one and read its parts directly.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::testing {

using SimRoutes = void (*)(PlatformSimulator&, SimPlatformState&);

struct PlatformWorldOptions {
  // The route areas served, e.g. {register_session_routes, register_platform_jwks_routes}.
  std::vector<SimRoutes> routes;
  // The machine the platform already knows, under its compute id.
  std::optional<SimCompute> compute;
  // Handed to nats-server (NatsServerOptions): tests pass `current_test_failed`.
  std::function<bool()> keep_files_when;
};

class PlatformWorld {
 public:
  // Starts nats-server, then the simulator, and points the state at both.
  std::expected<void, std::string> start(PlatformWorldOptions options = {});

  std::string origin() const { return sim->origin(); }
  // Adds (or replaces) a machine the platform knows.
  void enrol(SimCompute compute);

  // Handlers read the state until the simulator is gone, so it is made first and dies last.
  SimPlatformState state;
  std::unique_ptr<NatsServer> nats;
  std::unique_ptr<PlatformSimulator> sim;
};

}  // namespace velkor::testing
