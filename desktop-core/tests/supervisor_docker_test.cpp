// The supervisor's daemon runs containers on the engine of DOCKER_HOST: one started while no engine
// answers there takes the engine up at its next probe, 5 s after the engine appears.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "onboarding_support.h"
#include "testing/docker_engine.h"

namespace velkor::desktop_core::test {
namespace {

using namespace std::chrono_literals;

class SupervisorOnEngine : public OnboardingWorld {
 protected:
  bool logged(std::string_view part) const {
    for (const auto& line : logs_.lines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The capabilities of the last inventory the platform accepted.
  nlohmann::ordered_json last_capabilities() {
    std::lock_guard lock(platform_.mutex);
    if (platform_.accepted_inventories.empty()) return nullptr;
    return platform_.accepted_inventories.back().host["capabilities"];
  }

  static bool lists_engine(const nlohmann::ordered_json& capabilities, const std::string& version) {
    if (!capabilities.is_array()) return false;
    for (const auto& capability : capabilities) {
      if (capability.value("kind", "") == "container_runtime" && capability.value("version", "") == version)
        return true;
    }
    return false;
  }

  std::size_t syncs() const { return sim_->requests_for("GET", "/api/compute/instances").size(); }

  common::LogCapture logs_;
  // Read before DOCKER_HOST is pointed elsewhere: the CLI follows it too.
  std::string fixture_host_ = testing::docker_host();
  std::string version_ =
      testing::trimmed(testing::docker_cli({"version", "--format", "{{.Server.Version}}"}).output);
  // The engine appears at this path once the test links the test engine's socket there.
  std::filesystem::path engine_socket_ = dir_.path() / "engine.sock";
  testing::ScopedEnv docker_host_{"DOCKER_HOST", "unix://" + engine_socket_.string()};
  std::shared_ptr<runtime::ManualClock> manual_ =
      std::make_shared<runtime::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
};

TEST_F(SupervisorOnEngine, ADaemonStartedBeforeTheEngineTakesItUpAtTheNextProbe) {
  ASSERT_TRUE(fixture_host_.starts_with("unix://"))
      << "run through ctest: the Docker fixture sets DOCKER_HOST";
  ASSERT_FALSE(version_.empty());

  clock_ = manual_;
  make_supervisor();
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running() && syncs() >= 1 && !last_capabilities().is_null(); }));
  EXPECT_FALSE(lists_engine(last_capabilities(), version_)) << "no engine answers yet";
  const auto syncs_before = syncs();

  std::filesystem::create_symlink(fixture_host_.substr(std::string_view("unix://").size()), engine_socket_);
  // The epoch arms its 5 s probe once its first pass is over, which the test cannot see: a first
  // advance may come before the probe's timer exists, so a second period is allowed.
  bool listed = false;
  for (int period = 0; period < 2 && !listed; ++period) {
    manual_->advance(5s);
    listed = eventually([&] { return lists_engine(last_capabilities(), version_); }, 5s);
  }
  ASSERT_TRUE(listed) << "the inventory names the engine after a probe period";
  EXPECT_TRUE(eventually([&] { return syncs() > syncs_before; })) << "and a runtime sync follows";
  EXPECT_TRUE(logged("a container engine answers; this Compute runs containers"));
}

}  // namespace
}  // namespace velkor::desktop_core::test
