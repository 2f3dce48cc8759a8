// velkor-platform-sim [--port N] [--print-origin]
//
// Serves the simulated platform on 127.0.0.1 until SIGINT or SIGTERM: every area of it, with a
// nats-server of its own in JWT mode so that the NATS credentials it hands out work. The origin is
// printed first on stdout: alone on its line with --print-origin (for scripts that read it), otherwise
// in a sentence. Then one line follows for each CONTROL heartbeat an agent publishes and each
// inventory or runtime report the platform accepts. Every enrolled machine is asked to run one
// Instance: host access to its desktop.
// The same routes are served over HTTPS; the line after the origin
// names that origin and the test certificate authority's file to trust it with.
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "control_observer.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace {

std::mutex print_mutex;

// One record line on stdout; the server's and the NATS client's threads both print.
void print_line(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The contract of every enrolled machine: host access to its desktop, to be started.
nlohmann::ordered_json demo_contract() {
  nlohmann::ordered_json entry;
  entry["instanceId"] = "0190c6d2-5a3e-7c01-8000-00000000d35c";
  entry["desiredRuntimeState"] = "started";
  entry["desiredStateRevision"] = 1;
  nlohmann::ordered_json contract;
  contract["protocolVersion"] = 1;
  contract["instances"] = nlohmann::ordered_json::array({entry});
  return contract;
}

struct Arguments {
  std::uint16_t port = 0;
  bool print_origin = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--print-origin") {
      arguments.print_origin = true;
    } else if (argument == "--port" && i + 1 < argc) {
      const auto port = velkor::common::parse_decimal<std::uint16_t>(argv[++i]);
      if (!port) return std::nullopt;
      arguments.port = *port;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: velkor-platform-sim [--port N] [--print-origin]\n");
    return 2;
  }

  // Started before the stop signals are blocked: the child would inherit the mask and ignore SIGTERM.
  auto nats = velkor::testing::NatsServer::start({.mode = velkor::testing::NatsAuthMode::kOperatorJwt});
  if (!nats) {
    std::fprintf(stderr, "nats-server failed to start: %s\n", nats.error().c_str());
    return 1;
  }

  // Blocked before the server's threads start so that they inherit the mask and only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Handlers read the state until the simulator is gone, so it is made first and dies last.
  velkor::testing::SimPlatformState state;
  state.nats = nats->get();

  velkor::testing::PlatformSimulator::Options options;
  options.port = arguments->port;
  auto sim = velkor::testing::PlatformSimulator::start(options);
  if (!sim) {
    std::fprintf(stderr, "platform simulator failed to start: %s\n", sim.error().c_str());
    return 1;
  }
  const std::string origin = (*sim)->origin();
  {
    std::lock_guard lock(state.mutex);
    state.api_origin = origin;
    state.runtime.default_contract = demo_contract();
    state.on_accepted = print_line;
  }
  velkor::testing::register_default_platform_routes(**sim, state);

  if (arguments->print_origin) {
    std::printf("%s\n", origin.c_str());
  } else {
    std::printf("platform simulator listening on %s\n", origin.c_str());
  }
  std::printf("HTTPS on %s (certificate authority: %s)\n", (*sim)->https_origin().c_str(),
              (*sim)->ca_file().c_str());
  std::fflush(stdout);

  auto observer = velkor::testing::ControlObserver::start(**nats, print_line);
  if (!observer) std::fprintf(stderr, "CONTROL heartbeats are not shown: %s\n", observer.error().c_str());

  int received = 0;
  sigwait(&stop_signals, &received);
  if (observer) observer->reset();
  sim->reset();
  (*nats)->stop();
  return 0;
}
