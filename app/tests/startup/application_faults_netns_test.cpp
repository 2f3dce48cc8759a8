// The program keeps serving through the faults a machine left running for weeks meets: the broker
// going away and coming back, the keyring locked and its service gone, the data folder full. Each
// case runs the real program serving an Instance to a viewer, injects the fault, and checks that it
// keeps running, loses nothing, sends nothing twice, prints no secret and is back to serving in time.
//
// (application_session_world.h: the program, the viewers; ctest labels these and the other fault
// cases of the tree "fault".)

#include <nats/nats.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application_session_world.h"
#include "testing/docker_engine.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The CONTROL presence interval.
constexpr auto kPresenceInterval = 15s;
// Short enough that a renewal, which saves the state when its bundle changed it, comes every 10 s
// (the daemon renews 60 s ahead and waits at least 10 s).
constexpr auto kRenewingTokenLifetime = 70s;
// The workloads switch on the machine screen while a session is live and a container engine answers.
constexpr std::int32_t kWorkloadsSwitchX = 488;
constexpr std::int32_t kWorkloadsSwitchY = 436;
// The rows under the switches, where nothing is in the warning colour until a save fails.
constexpr std::int32_t kNotSavedLeft = 56;
constexpr std::int32_t kNotSavedTop = 400;
constexpr std::int32_t kNotSavedWidth = 360;
constexpr std::int32_t kNotSavedHeight = 120;
// The failure screen's warning triangle, beside its heading.
constexpr std::int32_t kTriangleLeft = 84;
constexpr std::int32_t kTriangleTop = 89;
constexpr std::int32_t kTriangleSize = 20;
// Where the container Instance's image would come from: nothing listens there.
constexpr const char* kUnansweredRegistry = "127.0.0.1:9";
// How the inventory numbers a blocked switch.
constexpr int kBlocked = 2;

// The CONTROL presence messages of any machine, read on a connection of the test's own.
class PresenceWatch {
 public:
  explicit PresenceWatch(NatsTestConnection connection) : connection_(std::move(connection)) {
    EXPECT_EQ(natsConnection_SubscribeSync(&subscription_, connection_.get(), "org.*.compute.*.presence.*"),
              NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
  }
  ~PresenceWatch() { natsSubscription_Destroy(subscription_); }
  PresenceWatch(const PresenceWatch&) = delete;
  PresenceWatch& operator=(const PresenceWatch&) = delete;

  // True once a presence arrived within `bound`.
  bool next(std::chrono::milliseconds bound) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription_, static_cast<int64_t>(bound.count())) != NATS_OK)
      return false;
    natsMsg_Destroy(message);
    return true;
  }

 private:
  NatsTestConnection connection_;
  natsSubscription* subscription_ = nullptr;
};

// Besides the served desktop, the machine runs a container Instance on the test engine: its image is
// the engine's own, under the name of a registry nobody answers, so that a start runs it unpinned.
class ApplicationFaultWorld : public ApplicationSessionWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApplicationSessionWorld::SetUp());
    ASSERT_FALSE(docker_host().empty())
        << "run this through ctest: the test engine's fixture sets DOCKER_HOST";
    box_ = "box-" + fresh_test_id();
    image_ = std::string(kUnansweredRegistry) + "/velkor-test/" + box_ + ":1";
    ASSERT_TRUE(docker_cli({"tag", kDeskImageRoot, image_}).ok());
  }

  void TearDown() override {
    if (app_) app_->stop();
    if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    if (!compute_id_.empty()) {
      const std::string mine = "label=velkor.compute_id=" + compute_id_;
      for (const auto& id : lines(docker_cli({"ps", "-aq", "--filter", mine}).output))
        docker_cli({"rm", "-f", id});
      for (const auto& id : lines(docker_cli({"network", "ls", "-q", "--filter", mine}).output))
        docker_cli({"network", "rm", id});
      for (const auto& name : lines(docker_cli({"volume", "ls", "-q", "--filter", mine}).output))
        docker_cli({"volume", "rm", "-f", name});
    }
    docker_cli({"rmi", image_});
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  std::expected<ChildProcess, std::string> launch_program() {
    return launch({}, {{"DOCKER_HOST", docker_host()}});
  }

  // The container Instance's start instant while it runs; empty otherwise.
  std::string box_started_at() const {
    const auto state =
        docker_cli({"inspect", "-f", "{{.State.Running}} {{.State.StartedAt}}", "velkor-instance-" + box_});
    const std::string text = trimmed(state.output);
    return state.ok() && text.starts_with("true ") ? text.substr(5) : std::string();
  }

  // The contract of this machine gains the container Instance, and the platform says so on CONTROL.
  bool run_the_box() {
    const auto machine = enrolled();
    {
      std::lock_guard lock(state_.mutex);
      auto contract = *state_.runtime.default_contract;
      contract["instances"].push_back({{"instanceId", box_},
                                       {"kind", "service"},
                                       {"desiredRuntimeState", "started"},
                                       {"desiredStateRevision", 1},
                                       {"workload", {{"ociReference", image_}}}});
      state_.runtime.contracts[machine->compute_id] = contract;
      state_.instance_grants[box_] = {machine->compute_id, kUnansweredRegistry, "velkor-test/" + box_};
    }
    auto connection = test_connection();
    if (!connection) return false;
    const std::string command = "org." + machine->org_id + ".compute." + machine->compute_id + ".command";
    EXPECT_EQ(natsConnection_PublishString(connection->get(), command.c_str(), "sync"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection->get()), NATS_OK);
    if (!eventually([&] { return !box_started_at().empty(); }, kAppWait, 500ms)) {
      ADD_FAILURE() << "the container never ran\n" << app_->read_log();
      return false;
    }
    box_started_ = box_started_at();
    return true;
  }

  static fs::path data_dir() { return xdg("XDG_DATA_HOME") / "com.velkor.desktop"; }
  static fs::path state_file() { return data_dir() / "compute-state.json"; }
  static fs::path policy_file() { return data_dir() / "local-policy.json"; }

  // The data folder on a tmpfs of `bytes`, holding what it held before.
  void data_on_small_tmpfs(std::size_t bytes) {
    const std::string policy = read_file(policy_file());
    const auto dir = data_dir();
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    tmpfs_ = dir;
    std::ofstream(policy_file()) << policy;
  }

  // Fills the data folder's file system to its last byte.
  void fill_data_folder() {
    std::ofstream filler(data_dir() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1 << 16 && filler.write(block.data(), block.size()); ++i) filler.flush();
    filler.close();
    // Whatever is left below a block.
    std::ofstream tail(data_dir() / "filler-tail", std::ios::binary);
    for (int i = 0; i < 4096 && tail.put('x'); ++i) tail.flush();
  }
  void free_data_folder() {
    fs::remove(data_dir() / "filler");
    fs::remove(data_dir() / "filler-tail");
  }

  // Launched, enrolled by clicks, serving the Instance and running the container, and watched by the
  // owner; false with a failure recorded otherwise.
  bool serve_a_viewer() {
    auto app = launch_program();
    if (!app) {
      ADD_FAILURE() << app.error();
      return false;
    }
    app_.emplace(std::move(*app));
    const auto main = window("Velkor");
    if (main.empty() || !eventually([&] { return viewable(main); }, kAppWait, 100ms)) {
      ADD_FAILURE() << "no window\n" << app_->read_log();
      return false;
    }
    if (!enrol_by_clicks(*app_)) return false;
    compute_id_ = enrolled()->compute_id;
    owner_id_ = enrolled()->owner_user_id;
    if (!eventually([&] { return instance_running(); }, kAppWait, 200ms)) {
      ADD_FAILURE() << "the Instance was never running\n" << app_->read_log();
      return false;
    }
    if (!run_the_box()) return false;
    viewer_ = watch("sess-1");
    return viewer_ != nullptr;
  }

  // A viewer of the owner's, served without a question, once it decodes pictures.
  std::unique_ptr<E2eViewer> watch(const std::string& session_id) {
    auto watcher = viewer(session_id, compute_id_);
    if (!watcher) return nullptr;
    watcher->send_create(grant(session_id, owner_id_, "Ada Lovelace"));
    const auto created = watcher->create_reply();
    if (!created || !created->accepted()) {
      ADD_FAILURE() << session_id << " was not created: " << (created ? created->error() : "no reply") << "\n"
                    << app_->read_log();
      return nullptr;
    }
    if (!watcher->start() || !decodes(*watcher)) {
      ADD_FAILURE() << session_id << " decoded no picture\n" << app_->read_log();
      return nullptr;
    }
    return watcher;
  }

  // True once the viewer decoded a picture more than it had.
  static bool decodes(E2eViewer& watcher, std::chrono::milliseconds bound = kAppWait) {
    const auto before = watcher.peer().decoded_video_frames();
    return watcher.relay_until([&] { return watcher.peer().decoded_video_frames() > before + 2; }, bound);
  }

  std::unique_ptr<PresenceWatch> presence_watch() {
    auto connection = test_connection();
    if (!connection) return nullptr;
    return std::make_unique<PresenceWatch>(std::move(*connection));
  }

  // The platform's session events for `session_id` of this kind ("started", "ended"), with their reasons.
  std::vector<std::string> session_events(const std::string& session_id, const std::string& kind) {
    std::vector<std::string> reasons;
    std::lock_guard lock(state_.mutex);
    for (const auto& batch : state_.session_events.batches) {
      for (const auto& event : batch) {
        if (event["sessionId"] == session_id && event["event"] == kind)
          reasons.push_back(event.value("reason", ""));
      }
    }
    return reasons;
  }

  // The platform hands out a new inventory revision with the next renewal, which the program saves.
  std::uint64_t move_revision() {
    std::lock_guard lock(state_.mutex);
    return ++state_.computes.at(compute_id_).inventory_revision;
  }
  static std::optional<std::uint64_t> saved_revision() {
    auto saved = nlohmann::json::parse(read_file(state_file()), nullptr, false);
    if (saved.is_discarded() || !saved.contains("inventory_revision")) return std::nullopt;
    return saved["inventory_revision"].get<std::uint64_t>();
  }

  // The failure screen's warning triangle, in the destructive colour.
  bool failure_shown() {
    const auto pixels = x_pixels(xvfb_->display(), kTriangleLeft, kTriangleTop, kTriangleSize, kTriangleSize);
    if (!pixels) return false;
    const auto red = std::count_if(pixels->begin(), pixels->end(), [](const XPixel& pixel) {
      return pixel.red > pixel.green + 60 && pixel.red > pixel.blue + 40;
    });
    return red > 20;
  }

  std::size_t runtime_reports() {
    std::lock_guard lock(state_.mutex);
    return state_.runtime.reports.size();
  }

  // The interface's warning colour in the rows under the switches.
  bool not_saved_shown() {
    const auto pixels =
        x_pixels(xvfb_->display(), kNotSavedLeft, kNotSavedTop, kNotSavedWidth, kNotSavedHeight);
    if (!pixels) return false;
    const auto warning = std::count_if(pixels->begin(), pixels->end(), [](const XPixel& pixel) {
      return pixel.red > 180 && pixel.red > pixel.green + 40 && pixel.green > pixel.blue + 60;
    });
    return warning > 100;
  }

  // The container switch of the platform's latest inventory; 0 before any.
  int reported_container_execution() {
    std::lock_guard lock(state_.mutex);
    if (state_.accepted_inventories.empty()) return 0;
    const auto& host = state_.accepted_inventories.back().host;
    if (!host.contains("localPolicy") || !host["localPolicy"].is_object()) return 0;
    return host["localPolicy"].value("containerExecution", 0);
  }

  std::string everything_printed() const {
    return (app_ ? app_->read_log() : std::string()) + read_file(log_path());
  }

  // Neither the machine key's seed, in any form an NKey seed takes, nor a token the platform handed
  // the program is in its output.
  void expect_no_secret_printed() {
    const std::string printed = everything_printed();
    EXPECT_FALSE(std::regex_search(printed, std::regex("S[UANOC][A-Z2-7]{56}")))
        << "an NKey seed was printed";
    std::lock_guard lock(state_.mutex);
    for (const auto& [id, compute] : state_.computes) {
      EXPECT_EQ(printed.find(compute.api_access_token), std::string::npos) << "the API token was printed";
    }
  }

  std::optional<ChildProcess> app_;
  std::unique_ptr<E2eViewer> viewer_;
  std::string compute_id_;
  std::string owner_id_;
  fs::path tmpfs_;
  std::string box_;
  std::string image_;
  std::string box_started_;
};

using ApplicationFaultTest = ApplicationFaultWorld;

// Both NATS clients ride the outage out on their own reconnects: the epoch goes on, and the live
// session, whose media never went through the broker, keeps its pictures and is not ended.
TEST_F(ApplicationFaultTest, TheBrokerGoneForTenSecondsKeepsTheSessionAndServesANewViewerAfter) {
  ASSERT_TRUE(serve_a_viewer());
  auto presence = presence_watch();
  ASSERT_TRUE(presence && presence->next(kPresenceInterval + 5s)) << app_->read_log();

  nats_->stop();
  // Ten seconds without a broker, the viewer's peer running on meanwhile.
  (void)viewer_->relay_until([] { return false; }, 10s);
  ASSERT_TRUE(nats_->restart());
  presence = presence_watch();
  ASSERT_TRUE(presence);
  EXPECT_TRUE(presence->next(kPresenceInterval)) << "no presence within an interval of the restart\n"
                                                 << app_->read_log();

  auto next = watch("sess-2");
  ASSERT_TRUE(next);
  EXPECT_TRUE(decodes(*viewer_)) << "the first session lost its pictures";
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(session_events("sess-1", "started").size(), 1U);
  EXPECT_TRUE(eventually([&] { return session_events("sess-2", "started").size() == 1; }, kAppWait, 200ms));
  EXPECT_TRUE(session_events("sess-1", "ended").empty());
  EXPECT_EQ(box_started_at(), box_started_) << "the container was restarted or stopped";
  expect_no_secret_printed();
}

// The daemon's saves after a renewal keep the machine key's seed in memory: a locked keyring, and then
// none at all, stop neither them nor the session, and the file is whole at every step. What does need
// the keyring is the next start's load: with the keyring locked it fails and changes nothing, and once
// the keyring is unlocked the start after serves again.
TEST_F(ApplicationFaultTest, TheKeyringLockedAndThenGoneStopsNeitherTheSessionNorTheStateSaves) {
  {
    std::lock_guard lock(state_.mutex);
    state_.api_token_lifetime = kRenewingTokenLifetime;
  }
  ASSERT_TRUE(serve_a_viewer());

  ASSERT_TRUE(keyring_->lock_default_collection());
  auto revision = move_revision();
  ASSERT_TRUE(viewer_->relay_until([&] { return saved_revision() == revision; }, 30s))
      << "not saved with the keyring locked\n"
      << app_->read_log();
  keyring_->stop();
  revision = move_revision();
  ASSERT_TRUE(viewer_->relay_until([&] { return saved_revision() == revision; }, 30s))
      << "not saved without a secret service\n"
      << app_->read_log();

  EXPECT_TRUE(decodes(*viewer_));
  auto presence = presence_watch();
  EXPECT_TRUE(presence && presence->next(kPresenceInterval + 5s));
  EXPECT_TRUE(app_->running());
  const auto saved = nlohmann::json::parse(read_file(state_file()));
  EXPECT_EQ(saved["nkey_seed"], "") << "the seed stays out of the file";
  EXPECT_EQ(saved["compute_id"], compute_id_);
  EXPECT_EQ(session_events("sess-1", "started").size(), 1U);
  EXPECT_TRUE(session_events("sess-1", "ended").empty());
  EXPECT_EQ(box_started_at(), box_started_);
  expect_no_secret_printed();

  // Started again with the keyring locked: the load fails, and nothing is written or sent.
  EXPECT_EQ(app_->stop().code, 0);
  const std::string state_before = read_file(state_file());
  ASSERT_TRUE(keyring_->restart());
  ASSERT_TRUE(keyring_->lock_default_collection());
  auto locked = launch_program();
  ASSERT_TRUE(locked) << locked.error();
  app_.emplace(std::move(*locked));
  ASSERT_TRUE(eventually([&] { return failure_shown(); }, kAppWait, 200ms)) << app_->read_log();
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(read_file(state_file()), state_before);
  {
    std::lock_guard lock(state_.mutex);
    EXPECT_EQ(state_.computes.size(), 1U);
  }

  // Unlocked, the next start serves again.
  app_->stop();
  ASSERT_TRUE(keyring_->restart());
  const auto reports = runtime_reports();
  auto unlocked = launch_program();
  ASSERT_TRUE(unlocked) << unlocked.error();
  app_.emplace(std::move(*unlocked));
  ASSERT_TRUE(eventually([&] { return runtime_reports() > reports && instance_running(); }, kAppWait, 200ms))
      << app_->read_log();
  auto next = watch("sess-2");
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(read_file(state_file()))["compute_id"], compute_id_);
  EXPECT_EQ(box_started_at(), box_started_) << "the container lives on through the program's restarts";
  expect_no_secret_printed();
}

// A full data folder fails the state save after a renewal and the save of a switch without touching
// either file; the switch stays in force, the interface says it was not saved, and the next renewal
// after the room came back saves the state.
TEST_F(ApplicationFaultTest, AFullDataFolderKeepsTheOldFilesWholeAndTheNextSaveWritesThem) {
  ASSERT_NO_FATAL_FAILURE(data_on_small_tmpfs(1 << 20));
  {
    std::lock_guard lock(state_.mutex);
    state_.api_token_lifetime = kRenewingTokenLifetime;
  }
  ASSERT_TRUE(serve_a_viewer());
  auto revision = move_revision();
  ASSERT_TRUE(viewer_->relay_until([&] { return saved_revision() == revision; }, 30s)) << app_->read_log();
  const std::string state_before = read_file(state_file());
  const std::string policy_before = read_file(policy_file());

  fill_data_folder();
  move_revision();
  ASSERT_TRUE(viewer_->relay_until(
      [&] { return everything_printed().find("state persistence failed") != std::string::npos; }, 30s))
      << app_->read_log();
  EXPECT_EQ(read_file(state_file()), state_before);

  // Workloads turned off: in force at once (the inventory reports it), the interface tells that it was
  // not saved, and the file keeps what it held.
  ASSERT_FALSE(not_saved_shown());
  ASSERT_TRUE(x_click(xvfb_->display(), kWorkloadsSwitchX, kWorkloadsSwitchY));
  EXPECT_TRUE(viewer_->relay_until([&] { return not_saved_shown(); }, 30s)) << app_->read_log();
  EXPECT_TRUE(viewer_->relay_until([&] { return reported_container_execution() == kBlocked; }, 30s));
  EXPECT_TRUE(viewer_->relay_until([&] { return box_started_at().empty(); }, 30s)) << "workloads stop";
  EXPECT_EQ(read_file(policy_file()), policy_before);

  free_data_folder();
  revision = move_revision();
  ASSERT_TRUE(viewer_->relay_until([&] { return saved_revision() == revision; }, 30s))
      << "the next renewal did not save\n"
      << app_->read_log();
  EXPECT_TRUE(decodes(*viewer_));
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(session_events("sess-1", "started").size(), 1U);
  expect_no_secret_printed();
}

}  // namespace
}  // namespace velkor::testing
