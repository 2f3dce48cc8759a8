// Instances through the daemon's runtime sync pass with the container executor, end to end: the
// platform simulator serves the contract, takes the reports and mints pull tokens for a token-mode
// registry; the containers, volumes and networks are the test engine's.
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "container/executor_engine_fixture.h"
#include "container/names.h"
#include "container/recording_engine_proxy.h"
#include "container/volume_records.h"
#include "contract_sync/runtime_sync.h"
#include "engine/docker_endpoint.h"
#include "testing/current_test.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"
#include "testing/token_registry.h"

namespace velkor::compute_core::container {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSimCompute = "cmp-1";
constexpr const char* kLifecycleApiToken = "token-1";
constexpr const char* kDeskRepository = "velkor/desk";
constexpr const char* kDataRepository = "velkor/data";
constexpr auto kSignalWait = std::chrono::seconds(30);

class InstanceLifecycle : public test::ExecutorEngineTest {
 protected:
  void SetUp() override {
    ExecutorEngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    testing::register_runtime_routes(*sim_, platform_);
    testing::register_instance_grant_routes(*sim_, platform_);
    auto registry = testing::TokenRegistry::start(
        {.realm = sim_->origin() + testing::kRegistryRealmPath,
         .seeds = {{.source = testing::kDeskImageIdentity, .repository = kDeskRepository},
                   {.source = testing::kDataImage, .repository = kDataRepository}},
         .keep_files_when = testing::current_test_failed});
    ASSERT_TRUE(registry) << registry.error();
    registry_ = std::move(*registry);
    {
      std::lock_guard lock(platform_.mutex);
      platform_.computes[kSimCompute] =
          testing::SimCompute{kSimCompute, "org-1", "ws-1", "UKEY1", "ses-1", "", 1, 0, kLifecycleApiToken};
      platform_.registry_tokens = registry_->token_issuer();
    }
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    executor = lifecycle_executor(PortPool{});
  }

  void TearDown() override {
    executor.reset();
    ExecutorEngineTest::TearDown();
    for (const auto& filter :
         {"label=velkor.compute_id=" + state.compute_id, "label=velkor.test=" + state.compute_id}) {
      for (const auto& name : lines(testing::docker_cli({"volume", "ls", "-q", "--filter", filter}).output)) {
        testing::docker_cli({"volume", "rm", "-f", name});
      }
    }
    if (registry_) {
      for (const auto* repository : {kDeskRepository, kDataRepository}) {
        testing::docker_cli({"rmi", "-f", registry_->reference(repository)});
      }
    }
  }

  // The executor as the daemon runs it: its event readers on the test's runtime.
  std::shared_ptr<ContainerExecutor> lifecycle_executor(PortPool pool) {
    ContainerExecutor::Fields fields;
    fields.api_origin = sim_->origin();
    fields.port_pool = pool;
    fields.volume_records_dir = dir.path() / "compute-state.volumes";
    auto made = executor_with(std::move(fields));
    made->run_background(rt.executor());
    return made;
  }

  // The platform lets the Instance pull `repository` of the registry.
  void grant(const std::string& id, const std::string& repository) {
    std::lock_guard lock(platform_.mutex);
    platform_.instance_grants[id] = {kSimCompute, registry_->host(), repository, std::nullopt, {}, {}, {},
                                     false};
  }

  // A contract entry for `repository` on the registry, granted to the Instance.
  Json entry(const std::string& id, const std::string& repository, const std::string& kind = "desk") {
    grant(id, repository);
    Json e;
    e["instanceId"] = id;
    e["kind"] = kind;
    e["desiredRuntimeState"] = "started";
    e["desiredStateRevision"] = 1;
    e["workload"] = {{"ociReference", registry_->reference(repository)}};
    return e;
  }

  void set_contract(std::vector<Json> entries) {
    Json contract;
    contract["protocolVersion"] = 1;
    contract["registryHost"] = registry_->host();
    contract["instances"] = std::move(entries);
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts[kSimCompute] = std::move(contract);
  }

  void archive(const std::string& id) {
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.placements[id] = {"archived", 1700000000000};
  }

  RuntimePassServices services() const { return {std::make_shared<runtime::SystemClock>()}; }

  void pass() { run(sync_runtime(api_, kLifecycleApiToken, executor, memory_, services())); }

  // A pass, with the stages of the Instance's start seen in the executor's starts map meanwhile.
  std::set<StartStage> pass_watching_starts(const std::string& id) {
    auto done = boost::asio::co_spawn(rt.executor(),
                                      sync_runtime(api_, kLifecycleApiToken, executor, memory_, services()),
                                      boost::asio::use_future);
    std::set<StartStage> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the pass hung");
      executor->shared_state()->with_starts([&](const StartProgressMap& starts) {
        if (const auto found = starts.find(id); found != starts.end()) seen.insert(found->second.stage);
      });
    }
    done.get();
    return seen;
  }

  // The Instance's latest final report (progress reports left out); null when none was sent.
  Json report_of(const std::string& id) {
    std::lock_guard lock(platform_.mutex);
    for (auto sent = platform_.runtime.reports.rbegin(); sent != platform_.runtime.reports.rend(); ++sent) {
      for (const auto& report : sent->body["reports"]) {
        if (report["instanceId"] == id && !report.contains("startProgress")) return report;
      }
    }
    return nullptr;
  }

  std::size_t pull_tokens_issued() {
    std::lock_guard lock(platform_.mutex);
    return platform_.issued_pull_tokens.size();
  }

  std::string container_field(const std::string& id, const std::string& format) {
    return inspect({"inspect", container_name(id)}, format);
  }
  // "name:destination " for every mount of the Instance's container.
  std::string mounts_of(const std::string& id) {
    return container_field(id, "{{range .Mounts}}{{.Name}}:{{.Destination}} {{end}}");
  }
  std::string label_of(const std::string& id, const std::string& label) {
    return container_field(id, "{{index .Config.Labels \"" + label + "\"}}");
  }

  // Waits for a change signal on `stream`; false when none comes in time.
  static bool signalled(ChangeStream& stream, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stream.try_recv()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A stream whose engine event reader is known to be following: a managed container that exits at
  // once has been seen through it, and its signals are drained.
  ChangeStream following_changes() {
    auto stream = executor->changes();
    for (int probe = 0; probe < 20; ++probe) {
      const auto ran =
          testing::docker_cli({"run", "--rm", "--label", "velkor.managed=true", "--label",
                               "velkor.test=" + state.compute_id, testing::kDeskImageRoot, "true"});
      EXPECT_TRUE(ran.ok()) << ran.output;
      if (signalled(stream, std::chrono::seconds(1))) break;
    }
    while (stream.try_recv()) {
    }
    return stream;
  }

  testing::SimPlatformState platform_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  std::unique_ptr<testing::TokenRegistry> registry_;
  client_core::ApiClient api_;
  RuntimeSyncMemory memory_;
};

TEST_F(InstanceLifecycle, ADeskFollowsItsContractFromPullToRemoval) {
  const std::string id = testing::fresh_test_id();
  const std::string slug = "s" + id.substr(0, 8);
  const std::string reference = registry_->reference(kDeskRepository);
  auto desk = entry(id, kDeskRepository);
  desk["slug"] = slug;
  desk["agentVolume"] = "/var/lib/velkor";
  set_contract({desk});

  // Pulled with a minted token, created and started; the report names the digest the mark binds.
  const auto stages = pass_watching_starts(id);
  EXPECT_TRUE(stages.contains(StartStage::kPulling)) << "the start recorded its progress";
  auto report = report_of(id);
  ASSERT_EQ(report["observedRuntimeState"], "running") << report.dump();
  EXPECT_EQ(pull_tokens_issued(), 1U);
  const std::string repo_digest = inspect({"image", "inspect", reference}, "{{index .RepoDigests 0}}");
  ASSERT_NE(repo_digest.find('@'), std::string::npos) << repo_digest;
  EXPECT_EQ(report["pinnedDigest"], repo_digest.substr(repo_digest.find('@') + 1)) << "the mark verifies";
  EXPECT_EQ(container_field(id, "{{.State.Status}}"), "running");
  EXPECT_EQ(container_field(id, "{{.Image}}"), image_id(reference));
  EXPECT_EQ(label_of(id, "velkor.managed"), "true");
  EXPECT_EQ(label_of(id, "velkor.compute_id"), state.compute_id);
  EXPECT_EQ(label_of(id, "velkor.instance_id"), id);
  EXPECT_TRUE(label_of(id, "velkor.provenance").starts_with("v1:"));
  EXPECT_EQ(container_field(id, "{{range $name, $_ := .NetworkSettings.Networks}}{{$name}}{{end}}"),
            state.workspace_network);
  EXPECT_EQ(container_field(id, "{{.Config.Hostname}}"), slug);
  EXPECT_EQ(mounts_of(id), agent_volume_name(id) + ":/var/lib/velkor ");
  const std::string env = container_field(id, "{{json .Config.Env}}");
  EXPECT_NE(env.find("\"U_CODE=" + id + "\""), std::string::npos) << env;
  EXPECT_NE(env.find("\"RUNTIME_API_ORIGIN=" + sim_->origin() + "\""), std::string::npos) << env;

  // The next pass changes nothing.
  const std::string first = container_field(id, "{{.Id}}");
  const std::string started_at = container_field(id, "{{.State.StartedAt}}");
  pass();
  EXPECT_EQ(container_field(id, "{{.Id}}"), first);
  EXPECT_EQ(container_field(id, "{{.State.StartedAt}}"), started_at);
  EXPECT_EQ(pull_tokens_issued(), 1U) << "no start was attempted";
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "running");

  // A data volume in the entry rebuilds the container with it.
  desk["dataVolume"] = "/srv/data";
  set_contract({desk});
  pass();
  const std::string rebuilt = container_field(id, "{{.Id}}");
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(container_field(id, "{{.State.Status}}"), "running");
  const std::string mounts = mounts_of(id);
  EXPECT_NE(mounts.find(data_volume_name(state.compute_id, slug) + ":/srv/data "), std::string::npos)
      << mounts;
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "running");

  // Killed: a change signal, and the next pass reports the exit until the platform starts it again.
  auto changes = following_changes();
  ASSERT_TRUE(testing::docker_cli({"kill", container_name(id)}).ok());
  EXPECT_TRUE(signalled(changes, kSignalWait)) << "the container's death gave a change signal";
  pass();
  report = report_of(id);
  EXPECT_EQ(report["observedRuntimeState"], "error") << report.dump();
  EXPECT_EQ(report["errorReason"], "exited") << report.dump();
  desk["desiredStateRevision"] = 2;
  set_contract({desk});
  pass();
  EXPECT_EQ(container_field(id, "{{.State.Status}}"), "running");
  EXPECT_EQ(container_field(id, "{{.Id}}"), rebuilt) << "started as it was";
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "running");

  // Desired stopped: stopped, and kept.
  desk["desiredRuntimeState"] = "stopped";
  desk["desiredStateRevision"] = 3;
  set_contract({desk});
  pass();
  EXPECT_EQ(container_field(id, "{{.State.Status}}"), "exited");
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "stopped");

  // Out of the contract: the container and its agent volume go; the slug's data volume stays.
  set_contract({});
  pass();
  EXPECT_FALSE(exists("container", container_name(id)));
  EXPECT_FALSE(exists("volume", agent_volume_name(id)));
  EXPECT_TRUE(exists("volume", data_volume_name(state.compute_id, slug)));
}

TEST_F(InstanceLifecycle, DeclaredVolumesAreMadeOrAdoptedAndGoWithTheArchivedInstance) {
  const std::string made = testing::fresh_test_id();
  const std::string adopted = testing::fresh_test_id();
  // A stopped container of the Instance from before its declared volume was managed: an anonymous
  // volume. (A running one would be judged on its tail alone and kept.)
  const std::string predecessor = make_container(adopted, {.image = testing::kDataImage, .running = false});
  const std::string anonymous =
      inspect({"inspect", predecessor},
              R"({{range .Mounts}}{{if eq .Destination "/var/lib/db"}}{{.Name}}{{end}}{{end}})");
  ASSERT_EQ(anonymous.size(), 64U);
  made_volumes.push_back(anonymous);
  set_contract({entry(made, kDataRepository, "service"), entry(adopted, kDataRepository, "service")});
  pass();

  const std::string named = docker::declared_volume_name(made, "/var/lib/db");
  const auto records = executor->fields().volume_records_dir;
  const struct {
    std::string id;
    std::string volume;
  } cases[] = {{made, named}, {adopted, anonymous}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id == made ? "made" : "adopted");
    EXPECT_EQ(report_of(c.id)["observedRuntimeState"], "running") << report_of(c.id).dump();
    EXPECT_EQ(mounts_of(c.id), c.volume + ":/var/lib/db ");
    EXPECT_TRUE(std::filesystem::exists(records / (c.id + ".json"))) << "recorded";
  }
  EXPECT_NE(container_field(adopted, "{{.Id}}"), predecessor) << "rebuilt on the registry's image";
  EXPECT_EQ(inspect({"volume", "inspect", named}, "{{index .Labels \"velkor.instance_id\"}}"), made);

  // Archived: the containers leave with the contract, then their declared volumes and records go.
  archive(made);
  archive(adopted);
  set_contract({});
  pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id == made ? "made" : "adopted");
    EXPECT_FALSE(exists("container", container_name(c.id)));
    EXPECT_FALSE(exists("volume", c.volume));
    EXPECT_FALSE(std::filesystem::exists(records / (c.id + ".json")));
  }
}

TEST_F(InstanceLifecycle, RefusedStartsRunNothingAndLeaveForeignObjectsAlone) {
  // A same-named local image does not stand in for a pull the registry refused.
  const std::string refused_pull = testing::fresh_test_id();
  auto refused = entry(refused_pull, kDataRepository, "service");
  grant(refused_pull, "velkor/other");
  ASSERT_TRUE(testing::docker_cli({"tag", testing::kDataImage, registry_->reference(kDataRepository)}).ok());

  // A stopped container of our name without our labels, made before this Compute's key (so no missing
  // mark holds it, but its labels do), with an anonymous volume at the path the image declares.
  const std::string foreign_container = testing::fresh_test_id();
  const std::string container = make_foreign_container(foreign_container, {}, testing::kDataImage);
  ASSERT_TRUE(testing::docker_cli({"kill", container}).ok());
  const std::string container_labels = inspect({"inspect", container}, "{{json .Config.Labels}}");
  const std::string container_volume =
      inspect({"inspect", container}, "{{range .Mounts}}{{.Name}}:{{.Destination}} {{end}}");
  made_volumes.push_back(container_volume.substr(0, container_volume.find(':')));
  key.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  shared = shared_state_with(key);
  executor = lifecycle_executor(PortPool{});

  const std::string foreign_volume = testing::fresh_test_id();
  const std::string slug = "s" + foreign_volume.substr(0, 8);
  const std::string volume = data_volume_name(state.compute_id, slug);
  make_volume(volume, {"velkor.test=" + state.compute_id});
  const std::string volume_labels = inspect({"volume", "inspect", volume}, "{{json .Labels}}");
  auto with_volume = entry(foreign_volume, kDataRepository, "service");
  with_volume["slug"] = slug;
  with_volume["dataVolume"] = "/srv/data";

  set_contract({refused, entry(foreign_container, kDataRepository, "service"), with_volume});
  pass();
  const struct {
    std::string id;
    Json reason;  // null: the refusal of a held container, which carries none
  } cases[] = {
      {refused_pull, "unauthorized"},
      {foreign_container, nullptr},
      {foreign_volume, "create_refused"},
  };
  for (const auto& c : cases) {
    const auto report = report_of(c.id);
    EXPECT_EQ(report["observedRuntimeState"], "error") << report.dump();
    EXPECT_EQ(report.value("errorReason", Json()), c.reason) << report.dump();
  }
  EXPECT_FALSE(exists("container", container_name(refused_pull)));
  EXPECT_FALSE(exists("container", container_name(foreign_volume)));
  EXPECT_EQ(inspect({"inspect", container_name(foreign_container)}, "{{.Id}} {{.State.Status}}"),
            container + " exited");
  EXPECT_EQ(inspect({"inspect", container}, "{{json .Config.Labels}}"), container_labels);
  EXPECT_EQ(inspect({"inspect", container}, "{{range .Mounts}}{{.Name}}:{{.Destination}} {{end}}"),
            container_volume);
  EXPECT_FALSE(std::filesystem::exists(executor->fields().volume_records_dir / (foreign_container + ".json")))
      << "its volume was not adopted";
  EXPECT_EQ(inspect({"volume", "inspect", volume}, "{{json .Labels}}"), volume_labels);
}

// Running containers of the Instances' names without this Compute's labels, made before its key (so no
// missing mark holds them, but their labels do): each is held, not the Instance running. Desired started
// or stopped, it is reported as the refusal a held container's start gets and left running; once it
// stops it is still held, not the Instance's exit; with container execution turned off it is not stopped.
TEST_F(InstanceLifecycle, AForeignRunningContainerIsReportedHeldAndLeftAlone) {
  const std::string started = testing::fresh_test_id();
  const std::string stopped = testing::fresh_test_id();
  const std::string containers[] = {make_foreign_container(started, {}, testing::kDataImage),
                                    make_foreign_container(stopped, {}, testing::kDataImage)};
  key.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  shared = shared_state_with(key);
  executor = lifecycle_executor(PortPool{});
  auto to_stop = entry(stopped, kDataRepository, "service");
  to_stop["desiredRuntimeState"] = "stopped";
  set_contract({entry(started, kDataRepository, "service"), to_stop});

  const auto reported_held = [&](const std::string& id) {
    const auto report = report_of(id);
    EXPECT_EQ(report["observedRuntimeState"], "error") << report.dump();
    EXPECT_FALSE(report.contains("errorReason")) << report.dump();
    EXPECT_FALSE(report.contains("errorDetail")) << report.dump();
  };
  const auto untouched = [&](const std::string& id, const std::string& container, const char* status) {
    EXPECT_EQ(container_field(id, "{{.Id}} {{.State.Status}}"), container + " " + status);
    EXPECT_EQ(label_of(id, "velkor.managed"), "");
  };

  pass();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "desired started" : "desired stopped");
    reported_held(i == 0 ? started : stopped);
    untouched(i == 0 ? started : stopped, containers[i], "running");
  }

  ASSERT_TRUE(testing::docker_cli({"kill", containers[0]}).ok());
  pass();
  reported_held(started);
  untouched(started, containers[0], "exited");
  EXPECT_EQ(pull_tokens_issued(), 0U) << "nothing was created in its place";

  set_container_execution(PolicyAllowance::kBlocked);
  pass();
  EXPECT_EQ(report_of(stopped)["observedRuntimeState"], "blocked") << report_of(stopped).dump();
  untouched(stopped, containers[1], "running");
}

TEST_F(InstanceLifecycle, BlockedExecutionStopsTheWorkloadAndReportsBlocked) {
  const std::string id = testing::fresh_test_id();
  set_contract({entry(id, kDataRepository, "service")});
  pass();
  ASSERT_EQ(container_field(id, "{{.State.Status}}"), "running");

  set_container_execution(PolicyAllowance::kBlocked);
  common::LogCapture logs;
  pass();
  EXPECT_EQ(container_field(id, "{{.State.Status}}"), "exited");
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "blocked");
  EXPECT_TRUE(test::logged(logs, "container execution is turned off; stopping this workload"));
}

// The create request as it goes to the engine: the container's name, then the empty platform.
TEST_F(InstanceLifecycle, TheCreateRequestNamesTheContainerThenAnEmptyPlatform) {
  auto engine_socket = engine::docker_endpoint_from_environment();
  ASSERT_TRUE(engine_socket) << engine_socket.error().text();
  test::RecordingEngineProxy proxy(dir.path() / "engine.sock", engine_socket->socket_path);
  auto proxied = engine::DockerClient::create(
      engine::DockerEndpoint{.socket_path = (dir.path() / "engine.sock").string()});
  ASSERT_TRUE(proxied) << proxied.error().text();
  shared = shared_state_with(key);
  shared->docker = std::move(*proxied);
  executor = lifecycle_executor(PortPool{});

  const std::string id = testing::fresh_test_id();
  set_contract({entry(id, kDataRepository, "service")});
  pass();
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "running") << report_of(id).dump();
  const std::string sent = proxy.sent();
  EXPECT_NE(sent.find("/containers/create?name=velkor-instance-" + id + "&platform= HTTP/1.1\r\n"),
            std::string::npos)
      << sent.substr(0, 4096);
}

// A kept stopped container whose published port another container took meanwhile: it is started as it
// is, and the engine's refusal reaches the platform as a failed start with its known cause.
TEST_F(InstanceLifecycle, AKeptContainerWhosePortIsHeldReportsAFailedStartWithItsCause) {
  boost::asio::io_context io;
  std::uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::tcp::v4(), 0});
    port = probe.local_endpoint().port();
  }
  const std::string id = testing::fresh_test_id();
  auto service = entry(id, kDataRepository, "service");
  service["hostPorts"] = Json::array({{{"port", port}, {"protocol", "tcp"}}});
  set_contract({service});
  pass();
  ASSERT_EQ(report_of(id)["observedRuntimeState"], "running") << report_of(id).dump();
  const std::string kept = container_field(id, "{{.Id}}");
  ASSERT_TRUE(testing::docker_cli({"kill", container_name(id)}).ok());
  const auto holder = testing::docker_cli({"run", "-d", "--label", "velkor.test=" + state.compute_id, "-p",
                                           std::to_string(port) + ":" + std::to_string(port) + "/tcp",
                                           testing::kDeskImageRoot});
  ASSERT_TRUE(holder.ok()) << holder.output;

  // A new revision: the daemon starts the stopped container again rather than holding it as exited.
  service["desiredStateRevision"] = 2;
  set_contract({service});
  pass();
  const auto report = report_of(id);
  EXPECT_EQ(report["observedRuntimeState"], "error") << report.dump();
  EXPECT_EQ(report.value("errorReason", Json()), "start_failed") << report.dump();
  EXPECT_EQ(report.value("errorDetail", Json()), "Host port is already allocated") << report.dump();
  EXPECT_EQ(container_field(id, "{{.Id}} {{.State.Status}}"), kept + " exited") << "kept, not rebuilt";
}

// The first slice of a pool of free UDP ports of two slices.
std::optional<PortPool> free_pool(boost::asio::io_context& io) {
  using boost::asio::ip::udp;
  for (std::uint16_t start = 41000; start < 60000; start += 2 * kPortsPerInstance + 7) {
    bool free = true;
    for (std::uint16_t port = start; free && port < start + 2 * kPortsPerInstance; ++port) {
      boost::system::error_code error;
      udp::socket probe(io);
      probe.open(udp::v4(), error);
      if (!error) probe.bind(udp::endpoint(udp::v4(), port), error);
      free = !error;
    }
    if (free) return PortPool{start, static_cast<std::uint16_t>(start + 2 * kPortsPerInstance - 1)};
  }
  return std::nullopt;
}

TEST_F(InstanceLifecycle, AHeldPoolPortMovesTheDeskToTheNextSlice) {
  boost::asio::io_context io;
  const auto pool = free_pool(io);
  ASSERT_TRUE(pool);
  executor = lifecycle_executor(*pool);
  boost::asio::ip::udp::socket held(io, {boost::asio::ip::udp::v4(), pool->start});

  const std::string id = testing::fresh_test_id();
  set_contract({entry(id, kDeskRepository)});
  common::LogCapture logs;
  pass();
  EXPECT_EQ(report_of(id)["observedRuntimeState"], "running") << report_of(id).dump();
  EXPECT_TRUE(test::logged(logs, "a port of the slice is held on this host; trying the next slice"));
  const std::string ports = container_field(
      id,
      "{{range $port, $bindings := .HostConfig.PortBindings}}{{range $bindings}}{{.HostPort}} "
      "{{end}}{{end}}");
  const std::string second = std::to_string(pool->start + kPortsPerInstance) + " ";
  EXPECT_NE(ports.find(second), std::string::npos) << ports;
  EXPECT_EQ(ports.find(std::to_string(pool->start) + " "), std::string::npos) << ports;
}

}  // namespace
}  // namespace velkor::compute_core::container
