// What the engine can do, as capabilities, and what kind of image store it keeps.
#include <fmt/format.h>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "container/engine_json.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

engine::DockerRequest version_request() {
  return engine::DockerRequest{.path = {"version"}};
}

// A machine without an engine asks every few seconds: nothing above debug level.
void log_no_engine(const engine::DockerError& error) {
  const std::string why = fmt::format("cannot read Docker version: {}", error.text());
  common::logger(kDockerLogTarget)
      ->debug("{}",
              common::log_fields("no container engine; not reporting container_runtime", {{"error", why}}));
}

// An engine that answered counts as present even if its body cannot be read: the capability is
// still reported, with version "unknown". A body of {"Version": 27} gives "unknown" as well, since
// a number is no text.
std::vector<Capability> engine_capabilities_of(std::string_view version_body) {
  std::string version = "unknown";
  if (auto value = docker::parse_engine_json(version_body)) {
    if (auto text = docker::text_member(*value, "Version")) version = std::move(*text);
  }
  std::vector<Capability> report;
  report.push_back(Capability{"container_runtime", std::move(version)});
  report.push_back(Capability{"isolated_networks", "1"});
  return report;
}

// The view points into the answer's own body, so the answer must outlive its use.
std::optional<std::string_view> body_of(
    const std::expected<engine::DockerResponse, engine::DockerError>& answer) {
  if (!answer) return std::nullopt;
  return std::string_view(answer->body);
}

}  // namespace

InstanceExecutor::Task<std::vector<Capability>> ContainerExecutor::capabilities() {
  // Holds a reference for the length of the coroutine, so the executor is not destroyed while the
  // request is pending.
  auto self = shared_from_this();
  auto answer = co_await docker().send(version_request());
  if (!answer) {
    log_no_engine(answer.error());
    co_return std::vector<Capability>{};
  }
  co_return engine_capabilities_of(answer->body);
}

boost::asio::awaitable<StorageClass> engine_storage(ContainerExecutor& executor) {
  // A failure of either request is not returned as an error; it becomes a none that the
  // classification handles. Both answers stay alive as locals while the views into them are read.
  auto info = co_await executor.docker().send(info_request());
  auto version = co_await executor.docker().send(version_request());
  co_return classify_engine_storage(body_of(info), body_of(version));
}

}  // namespace velkor::compute_core::container
