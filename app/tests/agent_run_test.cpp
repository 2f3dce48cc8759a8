// The agent program on a machine that is not enrolled: it signs in with the device code, enrols into
// the first workspace of the simulated platform, shows the stored identity without its seed and stops
// cleanly when asked.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/current_test.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/process.h"
#include "testing/secret_service.h"
#include "testing/sim_platform.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

// The directory an XDG variable names; nothing when it is unset or empty.
std::optional<std::filesystem::path> xdg_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AgentRun, EnrolsAnUnenrolledMachineAndShowsItsIdentityWithoutTheSeed) {
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto keyring = SecretService::start(**bus);
  ASSERT_TRUE(keyring) << keyring.error();
  auto nats = NatsServer::start({.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = current_test_failed});
  ASSERT_TRUE(nats) << nats.error();

  SimPlatformState state;
  state.nats = nats->get();
  auto sim = PlatformSimulator::start();
  ASSERT_TRUE(sim) << sim.error();
  {
    std::lock_guard lock(state.mutex);
    state.api_origin = (*sim)->origin();
  }
  register_default_platform_routes(**sim, state);

  // The secret service's scratch home points the XDG variables at private directories.
  const auto state_home = xdg_dir("XDG_STATE_HOME");
  const auto data_home = xdg_dir("XDG_DATA_HOME");
  ASSERT_TRUE(state_home && data_home) << "the scratch home must set XDG_STATE_HOME and XDG_DATA_HOME";
  const std::filesystem::path log = *state_home / "agent.out";
  auto agent = ChildProcess::start(
      {.argv = {VELKOR_DESKTOP_PATH}, .env = {{"VELKOR_API_ORIGIN", (*sim)->origin()}}, .log_file = log});
  ASSERT_TRUE(agent) << agent.error();
  const bool running =
      eventually([&] { return agent->read_log().find("status: running") != std::string::npos; }, 60s, 100ms);
  ASSERT_TRUE(running) << agent->read_log();

  const std::string output = agent->read_log();
  EXPECT_NE(output.find("compute id:"), std::string::npos) << output;
  EXPECT_NE(output.find("API origin:   " + (*sim)->origin()), std::string::npos) << output;
  // No NKey seed (58 base32 characters after "S") anywhere in what the agent printed or logged.
  EXPECT_FALSE(std::regex_search(output, std::regex("S[UAO][A-Z2-7]{56}"))) << output;

  {
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.computes.size(), 1u);
    const SimCompute& compute = state.computes.begin()->second;
    EXPECT_EQ(compute.org_id, "org-1");
    EXPECT_EQ(compute.workspace_id, "ws-1");
    EXPECT_EQ(compute.owner_user_id, "user-1");
    EXPECT_NE(output.find(compute.public_nkey), std::string::npos);
  }
  const auto state_file = *data_home / "com.velkor.desktop" / "compute-state.json";
  EXPECT_NE(read_file(state_file).find("\"nkey_seed\": \"\""), std::string::npos);

  const ExitStatus stopped = agent->stop(10s);
  EXPECT_EQ(stopped.code, 0) << stopped.describe() << "\n" << agent->read_log();
}

}  // namespace
}  // namespace velkor::testing
