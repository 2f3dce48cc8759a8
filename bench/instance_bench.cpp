// Container instances on a real engine (DOCKER_HOST; start one with testing/docker/dockerd-fixture.sh),
// the agent against the docker CLI in one run:
// 1. an Instance start through the container executor with its pinned image present, against
//    `docker run -d` of the same image;
// 2. a start that pulls from a token-mode registry (tokens minted by the platform simulator), against
//    `docker pull` plus `docker run -d`;
// 3. the daemon's reconcile pass over running Instances (pinned, unpinned, isolated): its time and
//    the engine requests it spends on each kind of Instance;
// 4. the whole daemon told of a contract change by a command: from the command to the engine's start
//    event of the new container, against `docker pull` plus `docker run -d` on the same network.
// Rounds are interleaved (each round swaps which side goes first) and medians reported.

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "client_core/api_origin.h"
#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core/control/control_connection.h"
#include "compute_core/nats/nats_client.h"
#include "container/names.h"
#include "container/networks.h"
#include "contract_sync/reconcile.h"
#include "daemon_wiring.h"
#include "runtime/runtime.h"
#include "testing/docker_engine.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/process.h"
#include "testing/registry_token.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"
#include "testing/token_registry.h"

namespace {

using namespace velkor;
using namespace velkor::compute_core;
using namespace velkor::compute_core::container;
using Clock = std::chrono::steady_clock;

// The simulator's Compute whose API token asks for pull tokens and create exchanges.
constexpr const char* kSimCompute = "cmp-bench";
constexpr const char* kApiToken = "bench-api-token";
// The Compute the daemon of the contract-change rounds runs as (workspace "ws-1").
constexpr const char* kDaemonCompute = "cmp-bench-daemon";
// Held by the engine for the whole run (pinned starts and the reconcile pass); pulled afresh each round.
constexpr const char* kPresentRepository = "velkor/present";
constexpr const char* kPulledRepository = "velkor/pulled";

runtime::Runtime rt{2, 2};

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// Ends the run through main, so that what the run made is removed and the registry stopped.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

std::string must(const std::vector<std::string>& args) {
  auto result = testing::docker_cli(args);
  if (!result.ok()) die(fmt::format("docker {} failed: {}", fmt::join(args, " "), result.output));
  return testing::trimmed(result.output);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The first three fields of /proc/loadavg: the machine is shared with other work.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// A short suffix that keeps the names of one run apart from another's.
std::string fresh_suffix() {
  return testing::fresh_test_id().substr(24);
}

// One side of a comparison: what it is, a run that answers its wall time for round N, and its times.
struct Side {
  std::string label;
  std::function<double(int)> run;
  std::vector<double> ms;
};

// Runs every side once a round, each round starting with the next side, after one round that is not
// counted (first use of the image, the CLI, the engine's caches).
void compare(std::vector<Side>& sides, int rounds) {
  const int count = static_cast<int>(sides.size());
  for (int round = -1; round < rounds; ++round) {
    for (int k = 0; k < count; ++k) {
      auto& side = sides[(k + round + count) % count];
      const double took = side.run(round + 1);
      if (round >= 0) side.ms.push_back(took);
    }
  }
}

// The medians; the first side is the agent, measured against the second (the target) and the third.
void report(const std::vector<Side>& sides, const std::vector<unsigned long long>& agent_requests) {
  for (const auto& side : sides) {
    std::printf("  %-52s median %8.1f ms  (min %.1f, max %.1f)\n", side.label.c_str(), bench::median(side.ms),
                *std::ranges::min_element(side.ms), *std::ranges::max_element(side.ms));
  }
  const auto [low, high] = std::ranges::minmax(agent_requests);
  std::printf("  engine requests of the agent's start: %llu to %llu\n", low, high);
  const double agent = bench::median(sides[0].ms);
  const double target = agent / bench::median(sides[1].ms);
  std::printf("  agent / %s: %.2f (target at most 1.1: %s)\n", sides[1].label.c_str(), target,
              target <= 1.1 ? "met" : "MISSED");
  for (std::size_t k = 2; k < sides.size(); ++k) {
    std::printf("  agent / %s: %.2f\n", sides[k].label.c_str(), agent / bench::median(sides[k].ms));
  }
}

// The engine's event stream as the docker CLI prints it, read on a thread of its own: each event's
// type, action, actor name and the engine's own time of it.
class EngineEvents {
 public:
  struct Event {
    std::string type;
    std::string action;
    std::string name;
    std::chrono::system_clock::time_point at;
  };

  EngineEvents() {
    auto child = testing::spawn_piped(
        {"/usr/bin/docker", "-H", testing::docker_host(), "events", "--format", "{{json .}}"}, "/dev/null");
    if (!child) die("docker events: " + child.error());
    child_ = *child;
    reader_ = std::thread([this] { read(); });
  }
  ~EngineEvents() {
    testing::stop_pid(child_.pid);
    ::close(child_.to_child);
    reader_.join();
    ::close(child_.from_child);
  }

  // The first event of `type` and `action` for `name` after `since`; none within `wait`.
  std::optional<Event> wait_for(const std::string& type, const std::string& action, const std::string& name,
                                std::chrono::system_clock::time_point since, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    arrived_.wait_for(lock, wait, [&] {
      found = find(type, action, name, since);
      return found.has_value();
    });
    return found;
  }
  // The events since `since` that name `names` (an image event names its reference).
  std::vector<Event> since(std::chrono::system_clock::time_point since,
                           const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (event.at >= since && std::ranges::find(names, event.name) != names.end()) out.push_back(event);
    }
    return out;
  }

 private:
  std::optional<Event> find(const std::string& type, const std::string& action, const std::string& name,
                            std::chrono::system_clock::time_point since) const {
    for (const auto& event : events_) {
      if (event.at >= since && event.type == type && event.action == action && event.name == name)
        return event;
    }
    return std::nullopt;
  }

  void read() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const auto got = ::read(child_.from_child, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (!line.is_object()) continue;
        Event event;
        event.type = line.value("Type", "");
        event.action = line.value("Action", "");
        if (line.contains("Actor") && line["Actor"].contains("Attributes"))
          event.name = line["Actor"]["Attributes"].value("name", "");
        if (event.type == "image") event.name = line.value("id", event.name);
        event.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(line.value("timeNano", std::int64_t{0}))));
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        arrived_.notify_all();
      }
    }
  }

  testing::PipedChild child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
};

// Milliseconds from `from` to `to`.
double ms_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class Bench {
 public:
  Bench() {
    auto sim = testing::PlatformSimulator::start();
    if (!sim) die("simulator: " + sim.error());
    sim_ = std::move(*sim);
    testing::register_default_platform_routes(*sim_, platform_);
    auto registry = testing::TokenRegistry::start(
        {.realm = sim_->origin() + testing::kRegistryRealmPath,
         .seeds = {{.source = testing::kDeskImageRoot, .repository = kPresentRepository},
                   {.source = testing::kDeskImageRoot, .repository = kPulledRepository}}});
    if (!registry) die("registry: " + registry.error());
    registry_ = std::move(*registry);
    {
      std::lock_guard lock(platform_.mutex);
      platform_.computes[kSimCompute] =
          testing::SimCompute{kSimCompute, "org-1", "ws-1", "UKEY1", "ses-1", "", 1, 0, kApiToken};
      platform_.registry_tokens = registry_->token_issuer();
    }
    auto api = client_core::build_api_client(sim_->origin());
    if (!api) die("api client: " + api.error().text());
    access_ = PlatformAccess{*api, kApiToken};
    compute_id_ = "bench-" + testing::fresh_test_id();

    ContainerExecutorBuild build;
    build.inputs.compute_id = compute_id_;
    build.inputs.workspace_id = "bench-" + testing::fresh_test_id();
    build.inputs.api_origin = sim_->origin();
    build.inputs.state_file = dir_.path() / "compute-state.json";
    build.settings.docker.docker_host = testing::docker_host();
    build.device_root = dir_.path() / "dev";
    build.blocking = &rt.blocking();
    build.clock = &clock_;
    executor_ = run(build_container_executor(std::move(build)));
    if (!executor_) die("no container executor");
    // Made here so that the CLI can start containers on it from the first round on.
    if (auto made = run(docker::create_workspace_network(executor_->state())); !made)
      die("cannot make the workspace network: " + made.error().text());
    std::filesystem::create_directories(cli_config_);
  }

  ~Bench() { cleanup(); }

  // The image the pinned starts use: pulled once by the CLI, named by its registry digest.
  void hold_present_image() {
    const std::string reference = registry_->reference(kPresentRepository);
    cli_token(kPresentRepository);
    must({"--config", cli_config_.string(), "pull", "-q", reference});
    const std::string repo_digest =
        must({"image", "inspect", "--format", "{{index .RepoDigests 0}}", reference});
    present_digest_ = repo_digest.substr(repo_digest.find('@') + 1);
  }

  void start_with_image_present(int rounds) {
    std::printf("\nstart, image present (%d rounds, interleaved; load average %s):\n", rounds,
                load_average().c_str());
    const std::string reference = registry_->reference(kPresentRepository);
    const std::string pinned = fmt::format("{}@{}", reference, present_digest_);
    std::vector<unsigned long long> requests;
    const auto agent = [&](int round) {
      const auto entry =
          service_entry(fmt::format("start-{}-{}", round, fresh_suffix()), reference, present_digest_, false);
      const auto [took, sent] = timed_start(entry, std::nullopt);
      requests.push_back(sent);
      must({"rm", "-f", container_name(entry.instance_id)});
      return took;
    };
    const auto cli_run = [&](std::vector<std::string> options) {
      return [this, pinned, options](int round) {
        const std::string name = fmt::format("ibench-run-{}-{}", round, fresh_suffix());
        std::vector<std::string> args{"run", "-d", "--name", name};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(pinned);
        const auto start = Clock::now();
        must(args);
        const double took = bench::ms_since(start);
        must({"rm", "-f", name});
        return took;
      };
    };
    std::vector<Side> sides{
        {"agent start_instance", agent},
        {"docker run -d", cli_run({})},
        {"docker run -d --network <workspace>", cli_run({"--network", workspace_network()})}};
    compare(sides, rounds);
    report(sides, requests);
  }

  void start_with_pull(int rounds) {
    std::printf("\npull and start (%d rounds, interleaved; load average %s):\n", rounds,
                load_average().c_str());
    const std::string reference = registry_->reference(kPulledRepository);
    std::vector<unsigned long long> requests;
    const auto agent = [&](int round) {
      const auto entry =
          service_entry(fmt::format("pull-{}-{}", round, fresh_suffix()), reference, std::nullopt, false);
      grant(entry.instance_id, kPulledRepository);
      forget_image(reference);
      const auto [took, sent] = timed_start(entry, CreateContext{*access_, registry_->host(), entry});
      requests.push_back(sent);
      must({"rm", "-f", container_name(entry.instance_id)});
      return took;
    };
    const auto cli_pull_run = [&](std::vector<std::string> options) {
      return cli_pull_and_run("ibench-pull", kPulledRepository, std::move(options), true);
    };
    std::vector<Side> sides{{"agent start_instance (token, pull, start)", agent},
                            {"docker pull + docker run -d", cli_pull_run({})},
                            {"docker pull + docker run -d --network <workspace>",
                             cli_pull_run({"--network", workspace_network()})}};
    compare(sides, rounds);
    forget_image(reference);
    report(sides, requests);
  }

  // The daemon with the product's wiring and the container executor against the simulator and a
  // nats-server in JWT mode. Each round puts one new unpinned service Instance of the held image into
  // the contract and publishes a command on the CONTROL subject; the time runs from the command to the
  // engine's start event of its container. The trace gives, per step, the median time from the
  // command at which the platform received each request and the engine reported each event.
  // Baseline: `docker pull` of the same reference (held: the registry is asked, nothing is
  // downloaded), then `docker run -d` on the daemon's workspace network; and on the default bridge.
  void contract_to_start(int rounds) {
    std::printf("\ncontract change to start, image held (%d rounds, interleaved; load average %s):\n", rounds,
                load_average().c_str());
    auto nats = testing::NatsServer::start({testing::NatsAuthMode::kOperatorJwt});
    if (!nats) die("nats-server: " + nats.error());
    auto key = common::NKeyPair::create_user().value();
    {
      std::lock_guard lock(platform_.mutex);
      platform_.api_origin = sim_->origin();
      platform_.nats = nats->get();
      platform_.computes[kDaemonCompute] = testing::SimCompute{
          kDaemonCompute, "org-1", "ws-1", key.public_key(), "ses-1", "", 1, 0, "token-0"};
    }
    set_daemon_contract(nullptr);
    const std::filesystem::path daemon_dir = dir_.path() / "daemon";
    std::filesystem::create_directories(daemon_dir);
    auto handles = bench::product_handles(rt, daemon_dir);
    handles.container_executor = container_executor_factory(rt.blocking(), clock_);
    bench::RunningDaemon daemon(rt, bench::enrolled_state(key, sim_->origin(), kDaemonCompute),
                                std::move(handles));
    // Its first pass reads the empty contract and reports nothing.
    if (!sim_->wait_for_requests("GET", "/api/compute/instances", 1, std::chrono::seconds(30)))
      die("the daemon never fetched its contract");

    auto peer_key = common::NKeyPair::create_user().value();
    auto jwt = (*nats)->mint_user_jwt(peer_key.public_key(),
                                      std::chrono::system_clock::now() + std::chrono::hours(1));
    auto peer = connect_nats({{(*nats)->url()},
                              jwt.value(),
                              control_nonce_signer(std::make_shared<const common::NKeyPair>(peer_key)),
                              "bench",
                              std::nullopt,
                              {}});
    if (!peer) die("bench client: " + peer.error().text());
    const std::string subject = control_command_subject("org-1", kDaemonCompute);
    EngineEvents events;
    const std::string reference = registry_->reference(kPresentRepository);
    const std::string network = docker::workspace_network_name("ws-1");

    // The steps of the trace: a platform request (method, path suffix) or an engine event.
    struct Step {
      const char* label;
      const char* method;
      const char* path_end;
      const char* event_type;
      const char* event_action;
      std::vector<double> ms;
    };
    std::vector<Step> steps{{"contract fetch (GET)", "GET", "/api/compute/instances", nullptr, nullptr, {}},
                            {"placement query (POST)", "POST", "/instances/placement", nullptr, nullptr, {}},
                            {"pull token (POST)", "POST", "/registry-pull-token", nullptr, nullptr, {}},
                            {"engine: image pull", nullptr, nullptr, "image", "pull", {}},
                            {"create exchange (POST)", "POST", "/bootstrap-grants", nullptr, nullptr, {}},
                            {"engine: container create", nullptr, nullptr, "container", "create", {}},
                            {"engine: network connect", nullptr, nullptr, "network", "connect", {}},
                            {"engine: container start", nullptr, nullptr, "container", "start", {}}};
    std::vector<unsigned long long> requests;
    const auto agent = [&](int round) {
      const std::string id = fmt::format("cts-{}-{}", round, fresh_suffix());
      grant(id, kPresentRepository, kDaemonCompute);
      nlohmann::ordered_json entry;
      entry["instanceId"] = id;
      entry["kind"] = "service";
      entry["desiredRuntimeState"] = "started";
      entry["desiredStateRevision"] = 1;
      entry["workload"] = {{"ociReference", reference}};
      set_daemon_contract(std::move(entry));
      const std::size_t reports_before = reports_received();
      const std::size_t requests_before = sim_->requests().size();
      const auto sent_wall = std::chrono::system_clock::now();
      const auto sent = Clock::now();
      natsConnection_PublishString(peer->native(), subject.c_str(), "sync");
      natsConnection_FlushTimeout(peer->native(), 5000);
      const std::string name = container_name(id);
      const auto started = events.wait_for("container", "start", name, sent_wall, std::chrono::seconds(60));
      if (!started) die(fmt::format("no start event for {}", name));
      const double took = ms_between(sent_wall, started->at);
      // The pass ends with its report; the trace is read once it is in.
      if (!wait_for_report(reports_before, std::chrono::seconds(30))) die("the pass sent no runtime report");
      const auto received = sim_->requests();
      const auto seen = events.since(sent_wall, {name, reference, network});
      for (auto& step : steps) {
        std::optional<double> at;
        if (step.method) {
          for (std::size_t k = requests_before; k < received.size() && !at; ++k) {
            if (received[k].method == step.method && received[k].path.ends_with(step.path_end))
              at = std::chrono::duration<double, std::milli>(received[k].received_at - sent).count();
          }
        } else {
          for (const auto& event : seen) {
            if (!at && event.type == step.event_type && event.action == step.event_action)
              at = ms_between(sent_wall, event.at);
          }
        }
        // The round that is not counted is left out of the trace too.
        if (at && round > 0) step.ms.push_back(*at);
      }
      // Out of the contract and killed (its command ignores the stop signal): the pass that its exit
      // wakes removes it, and the passes its removal wakes are let end before the next round.
      set_daemon_contract(nullptr);
      const auto removing = std::chrono::system_clock::now();
      must({"kill", name});
      if (!events.wait_for("container", "destroy", name, removing, std::chrono::seconds(60)))
        die(fmt::format("the daemon did not remove {}", name));
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      return took;
    };
    const auto cli_pull_run = [&](std::vector<std::string> options) {
      return cli_pull_and_run("ibench-cts", kPresentRepository, std::move(options), false);
    };
    std::vector<Side> sides{
        {"daemon: command to start event", agent},
        {"docker pull + docker run -d --network <workspace>", cli_pull_run({"--network", network})},
        {"docker pull + docker run -d", cli_pull_run({})}};
    // The round that is not counted runs the plain run first, then the daemon, whose start makes the
    // workspace network that the third side's run joins.
    compare(sides, rounds);
    std::printf("  the daemon's pass, median time from the command:\n");
    for (const auto& step : steps) {
      if (step.ms.empty()) {
        std::printf("    %-28s (not sent)\n", step.label);
        continue;
      }
      std::printf("    %-28s %8.1f ms  (min %.1f, max %.1f)\n", step.label, bench::median(step.ms),
                  *std::ranges::min_element(step.ms), *std::ranges::max_element(step.ms));
    }
    for (const auto& side : sides) {
      std::printf("  %-52s median %8.1f ms  (min %.1f, max %.1f)\n", side.label.c_str(),
                  bench::median(side.ms), *std::ranges::min_element(side.ms),
                  *std::ranges::max_element(side.ms));
    }
    const double agent_ms = bench::median(sides[0].ms);
    const double target = agent_ms / bench::median(sides[1].ms);
    std::printf("  daemon / %s: %.2f (target at most 1.1: %s)\n", sides[1].label.c_str(), target,
                target <= 1.1 ? "met" : "MISSED");
    std::printf("  daemon / %s: %.2f\n", sides[2].label.c_str(), agent_ms / bench::median(sides[2].ms));
    daemon.stop_and_join(rt);
    must({"network", "rm", network});
  }

  void reconcile_pass(int instances, int passes) {
    // The mix: 40 % pinned and 40 % unpinned on the workspace network, 10 % of each isolated.
    struct Kind {
      const char* name;
      bool pinned;
      bool isolated;
      unsigned long long target;
    };
    const Kind kinds[] = {{"pinned", true, false, 2},
                          {"unpinned", false, false, 3},
                          {"pinned, isolated", true, true, 3},
                          {"unpinned, isolated", false, true, 4}};
    const int shares[] = {instances * 4 / 10, instances * 4 / 10, instances / 10,
                          instances - 2 * (instances * 4 / 10) - instances / 10};
    std::vector<RuntimeContractEntry> entries;
    std::vector<int> kind_of;
    const std::string reference = registry_->reference(kPresentRepository);
    for (int k = 0; k < 4; ++k) {
      for (int n = 0; n < shares[k]; ++n) {
        entries.push_back(service_entry(fmt::format("rec-{}-{}-{}", k, n, fresh_suffix()), reference,
                                        kinds[k].pinned ? std::optional(present_digest_) : std::nullopt,
                                        kinds[k].isolated));
        grant(entries.back().instance_id, kPresentRepository);
        kind_of.push_back(k);
      }
    }
    std::printf(
        "\nreconcile pass over %d running Instances (%d pinned, %d unpinned, %d pinned isolated, %d "
        "unpinned isolated; load average %s):\n",
        instances, shares[0], shares[1], shares[2], shares[3], load_average().c_str());
    StartedByDaemon started;
    LastObservedAt last_observed;
    const RuntimePassServices services{std::make_shared<runtime::SystemClock>()};
    const std::optional<PlatformAccess> platform = access_;
    const std::optional<std::string> registry_host = registry_->host();
    const auto pass = [&](const std::vector<RuntimeContractEntry>& contract) {
      std::vector<RuntimeReport> reports;
      const auto before = executor_->docker().requests_sent();
      const auto start = Clock::now();
      run(reconcile_instances(contract, registry_host, platform, *executor_, started, last_observed, reports,
                              services));
      const double took = bench::ms_since(start);
      for (const auto& report : reports) {
        if (report.observed_runtime_state != ObservedRuntimeState::kRunning)
          die(fmt::format("{} is not running: {}", report.instance_id,
                          report.error_detail.value_or("no detail")));
      }
      if (reports.size() != contract.size()) die("the pass left Instances out (see the log)");
      return std::pair{took, executor_->docker().requests_sent() - before};
    };
    const auto [first_ms, first_requests] = pass(entries);
    std::printf("  first pass (starts every Instance)  %9.1f ms  %4llu engine requests\n", first_ms,
                static_cast<unsigned long long>(first_requests));
    std::vector<double> steady_ms;
    std::vector<unsigned long long> steady_requests;
    for (int n = 0; n < passes; ++n) {
      const auto [took, requests] = pass(entries);
      steady_ms.push_back(took);
      steady_requests.push_back(requests);
    }
    std::printf(
        "  unchanged pass (%d passes)          median %8.1f ms (min %.1f, max %.1f)  %llu engine requests\n",
        passes, bench::median(steady_ms), *std::ranges::min_element(steady_ms),
        *std::ranges::max_element(steady_ms), bench::median(steady_requests));
    std::printf("  per Instance: %.2f ms, %.2f engine requests\n", bench::median(steady_ms) / instances,
                static_cast<double>(bench::median(steady_requests)) / instances);
    // Each Instance alone, to see what each kind costs.
    std::map<int, std::vector<unsigned long long>> per_kind;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      per_kind[kind_of[i]].push_back(pass({entries[i]}).second);
    }
    for (const auto& [k, counts] : per_kind) {
      const auto [low, high] = std::ranges::minmax(counts);
      std::printf("  %-20s %llu to %llu engine requests each (target at most %llu: %s)\n", kinds[k].name, low,
                  high, kinds[k].target, high <= kinds[k].target ? "met" : "MISSED");
    }
    // What the pass's requests cost one by one with every container on the workspace network.
    probe("GET /containers/{name}/json",
          {.path = {"containers", container_name(entries[0].instance_id), "json"}});
    probe("GET /networks/{workspace network}", {.path = {"networks", workspace_network()}});
  }

 private:
  RuntimeContractEntry service_entry(std::string id, std::string reference, std::optional<std::string> digest,
                                     bool isolated) const {
    RuntimeContractEntry entry;
    entry.instance_id = std::move(id);
    entry.kind = WorkloadKind::kService;
    entry.isolated = isolated;
    entry.desired_runtime_state = DesiredRuntimeState::kStarted;
    entry.desired_state_revision = 1;
    entry.workload = WorkloadSpawn{std::move(reference), std::move(digest)};
    return entry;
  }

  // Lets the simulator mint pull tokens for the Instance's repository.
  void grant(const std::string& instance_id, const std::string& repository,
             const std::string& compute = kSimCompute) {
    std::lock_guard lock(platform_.mutex);
    platform_.instance_grants[instance_id] = {
        compute, registry_->host(), repository, std::nullopt, {}, {}, {}, false};
  }

  // The daemon's contract: the one entry, or none.
  void set_daemon_contract(nlohmann::ordered_json entry) {
    nlohmann::ordered_json contract;
    contract["protocolVersion"] = 1;
    contract["registryHost"] = registry_->host();
    contract["instances"] = nlohmann::ordered_json::array();
    if (!entry.is_null()) contract["instances"].push_back(std::move(entry));
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts[kDaemonCompute] = std::move(contract);
  }

  std::size_t reports_received() {
    std::lock_guard lock(platform_.mutex);
    return platform_.runtime.reports.size();
  }

  // True once more than `count` runtime reports have arrived within `wait`.
  bool wait_for_report(std::size_t count, std::chrono::seconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (reports_received() > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The CLI's configuration with a fresh registry token for the repository: the engine sends it on
  // the registry's bearer challenge, as it does the agent's.
  void cli_token(const std::string& repository) {
    auto token = testing::mint_registry_token(registry_->token_issuer(), "bench", repository,
                                              std::chrono::system_clock::now());
    if (!token) die("token: " + token.error());
    nlohmann::json config;
    config["auths"][registry_->host()]["registrytoken"] = token->token;
    std::ofstream(cli_config_ / "config.json") << config.dump();
  }

  // The CLI's side of a pull and start: `docker pull` of the repository's reference with a fresh token,
  // then `docker run -d` with `options`; the image is removed first when `afresh`.
  std::function<double(int)> cli_pull_and_run(std::string prefix, std::string repository,
                                              std::vector<std::string> options, bool afresh) {
    return [this, prefix, repository, options, afresh](int round) {
      const std::string reference = registry_->reference(repository);
      const std::string name = fmt::format("{}-{}-{}", prefix, round, fresh_suffix());
      std::vector<std::string> args{"run", "-d", "--name", name};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(reference);
      if (afresh) forget_image(reference);
      cli_token(repository);
      const auto start = Clock::now();
      must({"--config", cli_config_.string(), "pull", "-q", reference});
      must(args);
      const double took = bench::ms_since(start);
      must({"rm", "-f", name});
      return took;
    };
  }

  // Removes the image and its layers of its own, so that the next pull downloads them again.
  void forget_image(const std::string& reference) {
    const auto id = testing::docker_cli({"image", "inspect", "--format", "{{.Id}}", reference});
    if (id.ok()) must({"rmi", "-f", testing::trimmed(id.output)});
  }

  // The agent's start of a new container; its time and engine requests.
  std::pair<double, unsigned long long> timed_start(const RuntimeContractEntry& entry,
                                                    std::optional<CreateContext> create) {
    const auto before = executor_->docker().requests_sent();
    const auto start = Clock::now();
    auto started = run(executor_->start_instance(entry, std::move(create), InstanceObservation::Absent{}));
    const double took = bench::ms_since(start);
    if (!started) die(fmt::format("start of {} failed: {}", entry.instance_id, started.error().text()));
    return {took, executor_->docker().requests_sent() - before};
  }

  // One engine request sent 21 times through the executor's client: its median time and answer size.
  void probe(const char* label, const engine::DockerRequest& request) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int n = 0; n < 21; ++n) {
      const auto start = Clock::now();
      auto answer = run(executor_->docker().send(request));
      ms.push_back(bench::ms_since(start));
      if (!answer) die(fmt::format("{}: {}", label, answer.error().text()));
      bytes = answer->body.size();
    }
    std::printf("  %-36s median %.2f ms, answer %zu bytes\n", label, bench::median(ms), bytes);
  }

  const std::string& workspace_network() const { return executor_->state().workspace_network; }

  void cleanup() {
    for (const auto& compute : {compute_id_, std::string(kDaemonCompute)}) remove_made_by(compute);
    if (executor_) testing::docker_cli({"network", "rm", workspace_network()});
    if (registry_) forget_image(registry_->reference(kPresentRepository));
  }

  // What the run made for `compute`: its containers, own networks and volumes.
  void remove_made_by(const std::string& compute) {
    const std::string label = "label=velkor.compute_id=" + compute;
    const auto ids = lines(testing::docker_cli({"ps", "-aq", "--filter", label}).output);
    if (!ids.empty()) {
      std::vector<std::string> args{"rm", "-f"};
      args.insert(args.end(), ids.begin(), ids.end());
      testing::docker_cli(args);
    }
    for (const auto& id : lines(testing::docker_cli({"network", "ls", "-q", "--filter", label}).output))
      testing::docker_cli({"network", "rm", id});
    for (const auto& name : lines(testing::docker_cli({"volume", "ls", "-q", "--filter", label}).output))
      testing::docker_cli({"volume", "rm", "-f", name});
  }

  testing::ScratchDir dir_{"instance-bench"};
  std::filesystem::path cli_config_ = dir_.path() / "docker-cli";
  runtime::SystemClock clock_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  std::unique_ptr<testing::TokenRegistry> registry_;
  std::optional<PlatformAccess> access_;
  std::string compute_id_;
  std::shared_ptr<ContainerExecutor> executor_;
  std::string present_digest_;
};

int option(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (testing::docker_host().empty()) {
    std::fprintf(stderr, "set DOCKER_HOST to a test engine (testing/docker/dockerd-fixture.sh start DIR)\n");
    return 2;
  }
  const int rounds = option(argc, argv, "--rounds", 10);
  const int instances = option(argc, argv, "--instances", 50);
  const int passes = option(argc, argv, "--passes", 5);
  // --only start|pull|contract|reconcile runs that part alone.
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
  if (rounds < 1 || instances < 10 || passes < 1) {
    std::fprintf(stderr,
                 "usage: velkor-instance-bench [--rounds N>=1] [--instances N>=10] [--passes N>=1] "
                 "[--only start|pull|contract|reconcile]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is taken, also into a file
  // Warnings and errors only: the executor's info lines would bury the figures.
  (void)common::init_logging(
      {.log_dir = std::nullopt,
       .level = std::getenv("VELKOR_BENCH_DEBUG") ? common::LogLevel::kDebug : common::LogLevel::kWarn});
  std::printf("machine: %s, %u hardware threads; engine %s; load average %s\n",
              bench::machine_model().c_str(), std::thread::hardware_concurrency(),
              must({"version", "--format", "{{.Server.Version}}"}).c_str(), load_average().c_str());
  int status = 0;
  try {
    Bench bench;
    bench.hold_present_image();
    if (wanted("start")) bench.start_with_image_present(rounds);
    if (wanted("pull")) bench.start_with_pull(rounds);
    if (wanted("contract")) bench.contract_to_start(rounds);
    if (wanted("reconcile")) bench.reconcile_pass(instances, passes);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    status = 1;
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  rt.stop();
  rt.join();
  return status;
}
