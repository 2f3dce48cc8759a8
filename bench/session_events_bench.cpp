// Session events to the platform simulator's POST /api/compute/session-events through the desktop's
// session event reporter; the simulator checks and acknowledges every event as the platform does.
//   flush: the reporter's flush of a queue of N events (batches of at most 100);
//   task: N lifecycle events sent at once into a running reporter's channel, which is then closed,
//   from the first send to the task's end (every event applied to the live-session list and reported).
// Baseline in the same run: one plain POST of a body as large as the N events' JSON, with the same
// HTTP client (the API client and the platform request helper), to a route that answers at once; and,
// to tell the requests' share from the rest, plain POSTs of the reporter's batches one after another.
// Every round runs the four sides, each round starting with the next side; one round before them is
// not counted. Half the events start a session, the other half end it.
//
//   velkor-session-events-bench [--rounds 20] [--events 250]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "client_core/api_origin.h"
#include "client_core/platform_request.h"
#include "common/log.h"
#include "desktop_core/live_sessions.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "session_events/session_event_reporter.h"
#include "session_events/session_events_api.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace {

namespace desktop_core = velkor::desktop_core;
namespace runtime = velkor::runtime;
namespace server = velkor::server;

constexpr std::string_view kEventsBenchToken = "api-token-of-bench-compute";
constexpr std::string_view kEventsBenchPlainRoute = "/bench/plain-post";

// One side's figures over the counted rounds.
struct EventsBenchSide {
  const char* label;
  std::vector<double> wall_ms;
  std::vector<double> requests;
  int failures = 0;
};

// The events of one round: session i/2 of the round starts at even i and ends at odd i.
std::vector<server::SessionLifecycleEvent> round_lifecycle_events(int round, int count) {
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  std::vector<server::SessionLifecycleEvent> events;
  for (int i = 0; i < count; ++i) {
    server::SessionLifecycleEvent event;
    event.session_id = "r" + std::to_string(round) + "-s" + std::to_string(i / 2);
    event.at_unix_ms = now_ms + static_cast<std::uint64_t>(i);
    if (i % 2 == 0) {
      event.kind = server::SessionLifecycleKind::kStarted;
      event.user = "Bench Viewer";
    } else {
      event.kind = server::SessionLifecycleKind::kEnded;
      event.reason = "viewer delete";
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<desktop_core::SessionEvent> as_session_events(
    const std::vector<server::SessionLifecycleEvent>& events) {
  std::vector<desktop_core::SessionEvent> out;
  for (const auto& event : events) out.push_back(desktop_core::session_event_from(event));
  return out;
}

// The bytes of the bodies the reporter sends for `events`, batch by batch.
std::size_t reported_body_bytes(const std::vector<desktop_core::SessionEvent>& events) {
  std::size_t bytes = 0;
  for (std::size_t at = 0; at < events.size(); at += desktop_core::kMaxSessionEventBatch) {
    const std::size_t batch = std::min(desktop_core::kMaxSessionEventBatch, events.size() - at);
    bytes += desktop_core::session_events_body(std::span(events).subspan(at, batch)).dump().size();
  }
  return bytes;
}

void print_events_side(const EventsBenchSide& side) {
  if (side.wall_ms.empty()) {
    std::printf("%-40s no run completed (%d failed)\n", side.label, side.failures);
    return;
  }
  std::printf(
      "%-40s median %7.2f ms  min %7.2f ms  max %7.2f ms  requests median %.0f, %.0f to %.0f  (%zu rounds, "
      "%d failed)\n",
      side.label, velkor::bench::median(side.wall_ms), *std::ranges::min_element(side.wall_ms),
      *std::ranges::max_element(side.wall_ms), velkor::bench::median(side.requests),
      *std::ranges::min_element(side.requests), *std::ranges::max_element(side.requests), side.wall_ms.size(),
      side.failures);
}

class SessionEventsBench {
 public:
  SessionEventsBench(std::unique_ptr<velkor::testing::PlatformSimulator> sim,
                     velkor::client_core::ApiClient api)
      : sim_(std::move(sim)), api_(std::move(api)) {
    {
      std::lock_guard lock(platform_.mutex);
      platform_.computes["bench-compute"] = velkor::testing::SimCompute{"bench-compute",
                                                                        "org-1",
                                                                        "ws-1",
                                                                        "UPUBLIC",
                                                                        "ses-1",
                                                                        "user-1",
                                                                        1,
                                                                        0,
                                                                        std::string(kEventsBenchToken)};
    }
    velkor::testing::register_session_event_routes(*sim_, platform_);
    sim_->on("POST", kEventsBenchPlainRoute, [](const velkor::testing::SimRequest&) {
      nlohmann::ordered_json answer;
      answer["results"] = nlohmann::ordered_json::array();
      return velkor::testing::SimResponse::json(200, answer);
    });
    reporter_ = std::make_shared<desktop_core::SessionEventReporter>(desktop_core::SessionEventReporterParts{
        api_, [] { return std::string(kEventsBenchToken); }, reporting_off_, live_sessions_,
        std::make_shared<runtime::SystemClock>()});
  }

  // Plain POSTs of the events' bodies, `batch` events each, one after another: the wall time of them
  // all, or nothing when one failed.
  std::optional<double> plain_posts(const std::vector<server::SessionLifecycleEvent>& events,
                                    std::size_t batch) {
    const auto queue = as_session_events(events);
    std::vector<velkor::client_core::PlatformCall> calls;
    for (std::size_t at = 0; at < queue.size(); at += batch) {
      velkor::client_core::PlatformCall call;
      call.method = "POST";
      call.path = std::string(kEventsBenchPlainRoute);
      call.bearer_token = std::string(kEventsBenchToken);
      call.body =
          desktop_core::session_events_body(std::span(queue).subspan(at, std::min(batch, queue.size() - at)));
      calls.push_back(std::move(call));
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& call : calls) {
      auto answer =
          boost::asio::co_spawn(rt_.executor(),
                                velkor::client_core::platform_request(
                                    api_, std::move(call), desktop_core::decode_session_events_response),
                                boost::asio::use_future)
              .get();
      if (!answer) return std::nullopt;
    }
    return velkor::bench::ms_since(start);
  }

  // The reporter's flush of the whole queue.
  std::optional<double> flush(const std::vector<server::SessionLifecycleEvent>& events) {
    auto queue = as_session_events(events);
    const auto start = std::chrono::steady_clock::now();
    const bool finished =
        boost::asio::co_spawn(rt_.executor(), reporter_->post(queue, runtime::CancellationToken()),
                              boost::asio::use_future)
            .get();
    const double ms = velkor::bench::ms_since(start);
    if (!finished || !queue.empty()) return std::nullopt;
    return ms;
  }

  // The events through a running reporter: sent at once, the channel closed, the task joined.
  std::optional<double> through_task(std::vector<server::SessionLifecycleEvent> events) {
    auto running = desktop_core::spawn_session_event_reporter(rt_.executor(), reporter_);
    const auto start = std::chrono::steady_clock::now();
    {
      auto sink = std::move(running.sink);
      for (auto& event : events) {
        if (!sink.try_send(std::move(event))) return std::nullopt;
      }
    }
    auto joined = boost::asio::co_spawn(rt_.executor(), running.task.join(), boost::asio::use_future).get();
    const double ms = velkor::bench::ms_since(start);
    if (!joined || !live_sessions_->sessions.borrow().empty()) return std::nullopt;
    return ms;
  }

  // Requests to `route` since the last call, with the events the simulator took on its events route.
  std::pair<std::size_t, std::size_t> take_counts(std::string_view route) {
    const std::size_t requests = sim_->requests_for("POST", route).size();
    sim_->clear_requests();
    std::lock_guard lock(platform_.mutex);
    std::size_t events = 0;
    for (const auto& batch : platform_.session_events.batches) events += batch.size();
    platform_.session_events.batches.clear();
    return {requests, events};
  }

  const std::string& origin() const { return api_.origin; }

 private:
  runtime::Runtime rt_{2, 1};
  // The simulator's routes refer to the state, so the simulator goes first.
  velkor::testing::SimPlatformState platform_;
  std::unique_ptr<velkor::testing::PlatformSimulator> sim_;
  velkor::client_core::ApiClient api_;
  std::shared_ptr<std::atomic<bool>> reporting_off_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<desktop_core::LiveSessionsHandle> live_sessions_ =
      std::make_shared<desktop_core::LiveSessionsHandle>();
  std::shared_ptr<desktop_core::SessionEventReporter> reporter_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int count = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg(argv[i]);
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--events") count = std::atoi(argv[i + 1]);
  }
  // One info line per batch would time the terminal.
  velkor::common::logger(desktop_core::kSessionEventReporterLogTarget)->set_level(spdlog::level::warn);

  auto sim = velkor::testing::PlatformSimulator::start();
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
    return 1;
  }
  auto api = velkor::client_core::build_api_client((*sim)->origin());
  if (!api) {
    std::fprintf(stderr, "API client: %s\n", api.error().text().c_str());
    return 1;
  }
  SessionEventsBench bench(std::move(*sim), *api);
  {
    const auto sample = as_session_events(round_lifecycle_events(0, count));
    std::printf("velkor-session-events-bench: %s, %d events a run, %d rounds, simulator %s\n",
                velkor::bench::machine_model().c_str(), count, rounds, bench.origin().c_str());
    std::printf("bodies: the reporter's batches %zu bytes in all, the plain POST %zu bytes\n",
                reported_body_bytes(sample), desktop_core::session_events_body(sample).dump().size());
  }

  EventsBenchSide plain{"baseline: one plain POST, same bytes", {}, {}};
  EventsBenchSide plain_batches{"plain POSTs of the reporter's batches", {}, {}};
  EventsBenchSide flushed{"reporter flush of the queue", {}, {}};
  EventsBenchSide tasked{"reporter task, send to last report", {}, {}};
  std::size_t events_short = 0;
  for (int round = 0; round <= rounds; ++round) {
    const auto events = round_lifecycle_events(round, count);
    for (int turn = 0; turn < 4; ++turn) {
      const int which = (round + turn) % 4;
      EventsBenchSide& side = which == 0 ? plain : which == 1 ? plain_batches : which == 2 ? flushed : tasked;
      const bool reporter = which >= 2;
      const std::string_view route = reporter ? desktop_core::kSessionEventsPath : kEventsBenchPlainRoute;
      std::optional<double> ms;
      if (which == 0) ms = bench.plain_posts(events, events.size());
      if (which == 1) ms = bench.plain_posts(events, desktop_core::kMaxSessionEventBatch);
      if (which == 2) ms = bench.flush(events);
      if (which == 3) ms = bench.through_task(events);
      const auto [requests, taken] = bench.take_counts(route);
      if (reporter && taken != events.size()) events_short += 1;
      if (round == 0) continue;
      if (!ms) {
        ++side.failures;
        continue;
      }
      side.wall_ms.push_back(*ms);
      side.requests.push_back(static_cast<double>(requests));
    }
  }
  print_events_side(plain);
  print_events_side(plain_batches);
  print_events_side(flushed);
  print_events_side(tasked);
  std::printf("runs in which the simulator took fewer than %d events: %zu\n", count, events_short);
  return 0;
}
