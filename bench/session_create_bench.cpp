// Session create to reply over a nats-server on loopback: the create handler on a session hub with
// the real grant authenticator, which fetches the platform simulator's key set over HTTP, and a
// consent gate that admits at once (the machine owner's path, so the figure is the host's own work).
// The hub enumerates the monitors and displays of a private Xvfb (the tests' LEFT and RIGHT) and
// this machine's encoders, as it does on a desktop. A requester on its own connection sends
// `SessionCreateRequest`s with freshly minted grants, one session id each, and times the libnats
// request to its reply.
//   warm: one authenticator whose key set was fetched before the samples;
//   cold: a new authenticator for every sample, so each create fetches the key set first.
// Baseline in the same run: the same requester to a plain libnats subscriber that answers with an
// empty reply.
//
// With --consent the hub's consent gate is the desktop's `ConsentBroker`, whose owner is set, in place
// of the gate that admits at once:
//   owner: the owner's create to its reply (admitted without a prompt);
//   viewer: another user's create to the moment its `ConsentRequest` shows in the broker's pending
//   list, as a watcher of the list (the interface's forwarder) sees it; that watcher allows every
//   request at once, so the create to its reply is given too.
//
//   velkor-session-create-bench [--iterations 200] [--consent]

#include <gst/gst.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "common/log.h"
#include "desktop_bench.h"
#include "desktop_core/consent_broker.h"
#include "proto/encode.h"
#include "runtime/broadcast.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "server/auth/session_auth.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_create.h"
#include "server/session_hub/session_hub.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/session_grant_signer.h"
#include "testing/sim_platform.h"

namespace {

using namespace std::chrono_literals;
namespace server = velkor::server;
namespace runtime = velkor::runtime;
namespace desktop_core = velkor::desktop_core;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCreateBenchTarget = "compute-1.instance-1";
constexpr std::string_view kCreateBenchInstance = "instance-1";
constexpr int kCreateReplyWaitMs = 10'000;
constexpr std::string_view kCreateBenchOwner = "bench-owner";
constexpr std::string_view kCreateBenchViewer = "bench-viewer";

// Hands every call to the authenticator installed last: a cold sample installs a new one.
class SwappedAuthenticator final : public server::SessionAuthenticator {
 public:
  boost::asio::awaitable<std::expected<server::ViewerIdentity, server::SessionAuthError>> authenticate(
      server::SessionCredentials credentials) override {
    std::shared_ptr<server::SessionAuthenticator> current;
    {
      std::lock_guard lock(mu_);
      current = current_;
    }
    co_return co_await current->authenticate(std::move(credentials));
  }
  void install(std::shared_ptr<server::SessionAuthenticator> next) {
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<server::SessionAuthenticator> current_;
};

class AdmitEveryone final : public server::ConsentGate {
 public:
  boost::asio::awaitable<server::ConsentDecision> request(
      std::string, std::shared_ptr<const server::ViewerIdentity>) override {
    co_return server::ConsentDecision::kAllowed;
  }
};

// When each session's `ConsentRequest` was first seen in the pending list.
class ConsentSightings {
 public:
  void record(const std::string& session_id, Clock::time_point at) {
    std::lock_guard lock(mu_);
    seen_.emplace(session_id, at);
  }
  std::optional<Clock::time_point> take(const std::string& session_id) {
    std::lock_guard lock(mu_);
    auto found = seen_.find(session_id);
    if (found == seen_.end()) return std::nullopt;
    const auto at = found->second;
    seen_.erase(found);
    return at;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

// Watches the pending list as the interface does and allows each new request as soon as it shows.
boost::asio::awaitable<void> allow_each_consent_request(std::shared_ptr<desktop_core::ConsentBroker> broker,
                                                        std::shared_ptr<ConsentSightings> sightings) {
  auto pending = broker->pending();
  std::uint64_t answered_up_to = 0;
  while (co_await pending.changed()) {
    const auto seen_at = Clock::now();
    const std::vector<desktop_core::ConsentRequest> requests = pending.borrow();
    for (const auto& request : requests) {
      if (request.request_id <= answered_up_to) continue;
      answered_up_to = request.request_id;
      sightings->record(request.session_id, seen_at);
      broker->decide(request.request_id, true);
    }
  }
}

server::CaptureHandles idle_capture_handles() {
  return server::CaptureHandles{
      .input_commands = runtime::make_channel<server::InputCommand>(1).first,
      .video_frames = runtime::make_broadcast<server::EncodedFrame>(1).first,
      .desktop_commands = runtime::make_channel<server::DesktopCaptureMsg>(1).first,
      .viewer_count =
          std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first),
      .audio_frames = runtime::make_broadcast<server::AudioFrame>(1).first,
      .cursor_updates = runtime::make_broadcast<server::CursorData>(1).first,
      .cursor_requests = runtime::make_channel<server::CursorRequest>(1).first,
      .clipboard_updates = runtime::make_broadcast<velkor::remote_desktop::v1::ClipboardData>(1).first,
      .clipboard_commands = runtime::make_channel<server::ClipboardCommand>(1).first,
      .still_latch = nullptr,
  };
}

std::optional<server::SharedNatsConnection> create_bench_connect(const std::string& url) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return std::nullopt;
  return server::SharedNatsConnection(connection, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

// One request to its reply: the milliseconds, or nothing without a reply.
std::optional<double> timed_request(natsConnection* connection, const std::string& subject,
                                    const std::vector<std::uint8_t>& payload,
                                    std::vector<std::uint8_t>* reply_out) {
  natsMsg* reply = nullptr;
  const auto start = Clock::now();
  const natsStatus status = natsConnection_Request(&reply, connection, subject.c_str(), payload.data(),
                                                   static_cast<int>(payload.size()), kCreateReplyWaitMs);
  const double ms = velkor::bench::ms_since(start);
  if (status != NATS_OK) return std::nullopt;
  if (reply_out != nullptr) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(reply));
    reply_out->assign(data, data + natsMsg_GetDataLength(reply));
  }
  natsMsg_Destroy(reply);
  return ms;
}

void answer_empty(natsConnection* connection, natsSubscription*, natsMsg* message, void*) {
  if (const char* reply = natsMsg_GetReply(message)) natsConnection_Publish(connection, reply, nullptr, 0);
  natsMsg_Destroy(message);
}

void print_figures(const char* label, const std::vector<double>& samples, int failures) {
  std::printf("%-34s p50 %7.2f ms  p90 %7.2f ms  (%zu samples, %d without an accepted reply)\n", label,
              velkor::bench::percentile(samples, 0.5), velkor::bench::percentile(samples, 0.9),
              samples.size(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  bool consent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else if (arg == "--consent") {
      consent = true;
    }
  }
  gst_init(nullptr, nullptr);
  // One info line per create would time the terminal.
  velkor::common::logger(server::kNatsSignalingLogTarget)->set_level(spdlog::level::warn);
  velkor::common::logger(desktop_core::kConsentLogTarget)->set_level(spdlog::level::warn);

  const auto xvfb = velkor::bench::start_two_monitor_xvfb();
  if (!xvfb) return 1;
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  auto nats = velkor::testing::NatsServer::start();
  if (!nats) {
    std::fprintf(stderr, "nats-server: %s\n", nats.error().c_str());
    return 1;
  }
  auto sim = velkor::testing::PlatformSimulator::start();
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
    return 1;
  }
  velkor::testing::SimPlatformState sim_state;
  velkor::testing::register_platform_jwks_routes(**sim, sim_state);
  auto signer = velkor::testing::SessionGrantSigner::create("bench-key");
  if (!signer) {
    std::fprintf(stderr, "signer: %s\n", signer.error().c_str());
    return 1;
  }
  sim_state.platform_jwks.keys = {signer->jwk()};
  const std::string key_set_url = (*sim)->origin() + std::string(server::kPlatformJwksPath);
  auto fresh_authenticator = [&]() -> std::shared_ptr<server::SessionAuthenticator> {
    auto built = server::new_session_grant_authenticator(key_set_url, std::string(kCreateBenchInstance));
    if (!built) {
      std::fprintf(stderr, "authenticator: %s\n", built.error().to_string().c_str());
      std::exit(1);
    }
    return *built;
  };

  auto host = create_bench_connect((*nats)->url());
  auto requester = create_bench_connect((*nats)->url());
  auto echo = create_bench_connect((*nats)->url());
  if (!host || !requester || !echo) {
    std::fprintf(stderr, "cannot connect to %s\n", (*nats)->url().c_str());
    return 1;
  }
  std::printf("velkor-session-create-bench: %s, %d iterations%s, Xvfb 3840x1080 on %s, nats-server %s\n",
              velkor::bench::machine_model().c_str(), iterations, consent ? ", consent broker" : "",
              xvfb->display().c_str(), (*nats)->url().c_str());

  runtime::Runtime rt{2};
  runtime::CancellationToken shutdown;
  auto authenticator = std::make_shared<SwappedAuthenticator>();
  authenticator->install(fresh_authenticator());
  auto broker = std::make_shared<desktop_core::ConsentBroker>(std::make_shared<runtime::SystemClock>());
  broker->set_owner(std::string(kCreateBenchOwner));
  std::shared_ptr<server::ConsentGate> gate = broker;
  if (!consent) gate = std::make_shared<AdmitEveryone>();
  auto screen = std::make_shared<server::ScreenSelection>(server::ScreenState{});
  auto display = std::make_shared<server::DisplayStateShared>();
  display->screen = screen;
  display->monitors = velkor::platform::MonitorSource::create();
  auto hub = std::make_shared<server::SessionHub>(server::SessionHubParts{
      .shutdown = shutdown,
      .authenticator = authenticator,
      .consent = gate,
      .capture = idle_capture_handles(),
      .screen_state = screen,
      .display_state = display,
      .publisher = server::SignalingPublisher{*host, std::string(kCreateBenchTarget)},
  });
  auto handler = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                       server::handle_session_create(hub, shutdown), boost::asio::use_future);
  auto sightings = std::make_shared<ConsentSightings>();
  std::optional<runtime::JoinHandle<void>> answerer;
  if (consent) answerer = runtime::spawn(rt.executor(), allow_each_consent_request(broker, sightings));

  natsSubscription* echo_subscription = nullptr;
  natsConnection_Subscribe(&echo_subscription, echo->get(), "bench.echo", answer_empty, nullptr);
  natsConnection_Flush(echo->get());

  const std::string subject = "session.create." + std::string(kCreateBenchTarget);
  int sequence = 0;
  struct TimedCreate {
    std::string session_id;
    Clock::time_point sent;
    std::optional<double> ms;
  };
  // One create by `user_id` to its reply; no figure unless the reply is an acceptance.
  auto create_once = [&](std::string_view user_id) {
    velkor::testing::SessionGrantFields fields;
    fields.issuer = (*sim)->origin();
    fields.instance_id = std::string(kCreateBenchInstance);
    fields.user_id = std::string(user_id);
    fields.session_id = "bench-" + std::to_string(sequence++);
    velkor::session::v1::SessionCreateRequest request;
    request.set_username("bench");
    request.set_session_grant(signer->mint(fields));
    const auto payload = velkor::proto::encode(request);
    std::vector<std::uint8_t> reply;
    TimedCreate timed{fields.session_id, Clock::now(), std::nullopt};
    const auto ms = timed_request(requester->get(), subject, payload, &reply);
    velkor::session::v1::SessionCreateResponse decoded;
    if (ms && decoded.ParseFromArray(reply.data(), static_cast<int>(reply.size())) && decoded.accepted()) {
      timed.ms = ms;
    }
    return timed;
  };
  // Runs `iterations` creates by `user_id` (after `before` for each) and prints their figures.
  auto measure = [&](const char* label, std::string_view user_id, const std::function<void()>& before) {
    std::vector<double> samples;
    int failures = 0;
    for (int i = 0; i < iterations; ++i) {
      before();
      const auto timed = create_once(user_id);
      if (!timed.ms) {
        ++failures;
        continue;
      }
      samples.push_back(*timed.ms);
    }
    print_figures(label, samples, failures);
  };

  // The handler's subscription has reached the server once a create is answered; that create also
  // fills the key set of the warm authenticator.
  for (int tries = 0; tries < 100; ++tries) {
    if (create_once(kCreateBenchOwner).ms) break;
  }

  std::vector<double> baseline;
  for (int i = 0; i < iterations; ++i) {
    if (auto ms = timed_request(requester->get(), "bench.echo", {}, nullptr)) baseline.push_back(*ms);
  }
  print_figures("baseline: empty request/reply", baseline, iterations - static_cast<int>(baseline.size()));
  if (consent) {
    measure("owner: create to reply", kCreateBenchOwner, [] {});
    std::vector<double> to_prompt;
    std::vector<double> to_reply;
    int failures = 0;
    for (int i = 0; i < iterations; ++i) {
      const auto timed = create_once(kCreateBenchViewer);
      const auto shown = sightings->take(timed.session_id);
      if (!timed.ms || !shown) {
        ++failures;
        continue;
      }
      to_prompt.push_back(std::chrono::duration<double, std::milli>(*shown - timed.sent).count());
      to_reply.push_back(*timed.ms);
    }
    print_figures("viewer: create to ConsentRequest", to_prompt, failures);
    print_figures("viewer: create to reply, allowed", to_reply, failures);
  } else {
    measure("create, warm key set", kCreateBenchOwner, [] {});
    measure("create, cold key set", kCreateBenchOwner,
            [&] { authenticator->install(fresh_authenticator()); });
  }

  natsSubscription_Destroy(echo_subscription);
  if (answerer) answerer->abort();
  shutdown.cancel();
  handler.wait_for(10s);
  std::lock_guard lock(sim_state.mutex);
  std::printf("key set fetches: %zu\n", sim_state.platform_jwks.fetches);
  return 0;
}
