// velkor-platform-sim [--port N] [--print-origin]
//
// Serves the simulated platform on 127.0.0.1 until SIGINT or SIGTERM: its sign-in, enrolment and
// session areas, with a nats-server of its own in JWT mode so that the NATS credentials it hands out
// work. The origin is printed first on stdout: alone on its line with --print-origin (for scripts that
// read it), otherwise in a sentence. The same routes are served over HTTPS; the line after the origin
// names that origin and the test certificate authority's file to trust it with.
#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace {

struct Arguments {
  std::uint16_t port = 0;
  bool print_origin = false;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--print-origin") {
      arguments.print_origin = true;
    } else if (argument == "--port" && i + 1 < argc) {
      const auto port = parse_port(argv[++i]);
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

  int received = 0;
  sigwait(&stop_signals, &received);
  sim->reset();
  (*nats)->stop();
  return 0;
}
