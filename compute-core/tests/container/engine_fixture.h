/*
 * Connects a test to a real Docker engine and cleans up after it. SetUp builds the client from the
 * environment and fills `state`, which derived fixtures and executors then work from; `run` drives
 * their coroutines on the fixture's own runtime. Clean-up finds containers by label, and networks
 * by label or name. Volumes, and networks without this Compute's label, must be entered in
 * `made_volumes` or `made_networks` to be removed.
 */
#pragma once

// A container executor's state over the test Docker engine, with a fresh Compute, workspace and
// Instance ids per test; what the test made under those ids is removed at the end.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "compute_core/container/executor_state.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/docker_engine.h"

namespace velkor::compute_core::docker::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves only this function, so a derived SetUp has to check HasFatalFailure()
    // before it uses `state`.
    ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
    auto endpoint = engine::docker_endpoint_from_environment();
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    auto client = engine::DockerClient::create(*endpoint);
    ASSERT_TRUE(client) << client.error().text();
    state.docker = std::move(*client);
    state.compute_id = "c-" + testing::fresh_test_id();
    state.workspace_id = "w-" + testing::fresh_test_id();
    state.workspace_network = workspace_network_name(state.workspace_id);
    state.blocking = &rt.blocking();
    state.clock = &clock;
  }

  void TearDown() override {
    // Containers go first, since Docker refuses to remove a network or volume that a container
    // still uses. The second label finds containers that a test made without this Compute's own
    // label.
    for (const auto& filter :
         {"label=velkor.compute_id=" + state.compute_id, "label=velkor.test=" + state.compute_id}) {
      const auto ids = testing::docker_cli({"ps", "-aq", "--filter", filter});
      for (const auto& id : lines(ids.output)) testing::docker_cli({"rm", "-f", id});
    }
    for (const auto& name : made_networks) testing::docker_cli({"network", "rm", name});
    // Many tests never make this network; the result is ignored, so its absence does not fail the
    // test.
    testing::docker_cli({"network", "rm", state.workspace_network});
    const auto own = testing::docker_cli(
        {"network", "ls", "-q", "--filter", "label=velkor.compute_id=" + state.compute_id});
    for (const auto& id : lines(own.output)) testing::docker_cli({"network", "rm", id});
    for (const auto& name : made_volumes) testing::docker_cli({"volume", "rm", "-f", name});
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    // The limit turns a stuck coroutine into a test failure. A future from use_future does not
    // block in its destructor, so the throw gets out at once; an exception from the task itself
    // comes out of `get()`.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("task hung");
    return done.get();
  }

  // `docker run -d` of a test container carrying this Compute's labels for `instance_id`.
  std::string run_container(const std::string& instance_id, std::vector<std::string> extra,
                            const std::string& image = testing::kDeskImageRoot) {
    std::vector<std::string> args{"run",     "-d",
                                  "--name",  "velkor-instance-" + instance_id,
                                  "--label", "velkor.managed=true",
                                  "--label", "velkor.compute_id=" + state.compute_id,
                                  "--label", "velkor.instance_id=" + instance_id};
    // Options must stand before the image, because `docker run` takes everything after it as the
    // container's command.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    const auto made = testing::docker_cli(args);
    EXPECT_TRUE(made.ok()) << made.output;
    return testing::trimmed(made.output);
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and
    // "b".
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty()) out.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string inspect(const std::vector<std::string>& what, const std::string& format) {
    std::vector<std::string> args = what;
    args.insert(args.end(), {"--format", format});
    return testing::trimmed(testing::docker_cli(args).output);
  }

  // `state` holds raw pointers to the runtime's pool and to the clock, so both are declared before
  // it and destroyed after it.
  runtime::Runtime rt{2, 2};
  runtime::SystemClock clock;
  ExecutorState state;
  std::vector<std::string> made_networks;
  std::vector<std::string> made_volumes;
};

}  // namespace velkor::compute_core::docker::test
