/*
 * Turns a few parts into a ContainerExecutor with a state of its own. make_executor creates the
 * client, fills the state and passes it on; make_executor_on_engine takes the parts from an
 * existing state, and absent_engine supplies an endpoint for failure cases. The pool and clock are
 * borrowed as raw pointers, so the caller must keep them alive as long as the executor.
 */
#pragma once

// A container executor made directly over an engine endpoint, for tests of its operations.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container::test {

struct ExecutorParts {
  engine::DockerEndpoint endpoint;
  std::string compute_id;
  // make_executor_on_engine leaves this default in place, so its executors do not share the
  // workspace of the state they are given.
  std::string workspace_id = "w1";
  std::filesystem::path volume_records_dir;
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
};

inline std::shared_ptr<ContainerExecutor> make_executor(ExecutorParts parts) {
  auto client = engine::DockerClient::create(parts.endpoint);
  // Throws because gtest's ASSERT macros work only in functions that return void.
  if (!client) throw std::runtime_error(client.error().text());
  auto state = std::make_shared<docker::ExecutorState>();
  state->docker = std::move(*client);
  state->compute_id = parts.compute_id;
  state->workspace_id = parts.workspace_id;
  state->workspace_network = docker::workspace_network_name(parts.workspace_id);
  state->blocking = parts.blocking;
  state->clock = parts.clock;
  ContainerExecutor::Fields fields;
  fields.volume_records_dir = parts.volume_records_dir;
  return std::make_shared<ContainerExecutor>(std::move(fields), std::move(state));
}

// An executor of the Compute of `state` (the engine fixture's), on the test engine.
inline std::shared_ptr<ContainerExecutor> make_executor_on_engine(
    const docker::ExecutorState& state, std::filesystem::path volume_records_dir = {}) {
  // Only the endpoint is taken from the client; make_executor opens a new one.
  return make_executor({.endpoint = state.docker->endpoint(),
                        .compute_id = state.compute_id,
                        .volume_records_dir = std::move(volume_records_dir),
                        .blocking = state.blocking,
                        .clock = state.clock});
}

// An engine endpoint where nothing answers.
inline engine::DockerEndpoint absent_engine(const std::filesystem::path& dir) {
  return engine::DockerEndpoint{.transport = engine::DockerEndpoint::Transport::kUnix,
                                .socket_path = (dir / "absent.sock").string()};
}

}  // namespace velkor::compute_core::container::test
