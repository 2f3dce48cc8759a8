// What this Compute manages: Instances with containers or agent volumes, and declared volumes.
#include "container/listing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compute_core/container/container_executor.h"
#include "container/create_request.h"
#include "container/networks.h"

namespace velkor::compute_core::container {
namespace {

// Collects the ids of the Instances that own something on this engine: one listing joins
// containers with agent volumes, the other joins declared volumes with the records directory. Both
// narrow the engine's answer by label, take an owner id from each object and finish in sorted_ids.
// The first failed source ends the listing with an error, so a partial set is never returned as a
// complete one.
std::string managed_filter() {
  return fmt::format("{}=true", kManagedLabel);
}

std::string compute_filter(const std::string& compute_id) {
  return fmt::format("{}={}", kComputeIdLabel, compute_id);
}

// Docker takes `filters` as a JSON object in the query, and a volume must match every label in the
// list. Filters `a=true` and `b=c1` become `{"label":["a=true","b=c1"]}`.
engine::DockerRequest volume_listing(const std::vector<std::string>& label_filters) {
  const nlohmann::json filters = {{"label", label_filters}};
  return engine::DockerRequest{.path = {"volumes"}, .query = {{"filters", filters.dump()}}};
}

// GET /volumes with the label filters; "list volumes failed: {}".
boost::asio::awaitable<std::expected<std::vector<ListedVolume>, std::string>> list_volumes(
    engine::DockerClient& docker, std::vector<std::string> label_filters) {
  auto answer = co_await docker.send(volume_listing(label_filters));
  if (!answer) co_return std::unexpected(fmt::format("list volumes failed: {}", answer.error().text()));
  auto volumes = parse_volume_listing(answer->body);
  if (!volumes) co_return std::unexpected(fmt::format("list volumes failed: {}", volumes.error()));
  co_return std::move(*volumes);
}

// The last filter is a bare key without `=`, which matches any value of that label: volumes of all
// Instances under this compute id.
std::vector<std::string> managed_instance_filters(const std::string& compute_id) {
  return {managed_filter(), compute_filter(compute_id), std::string(kInstanceIdLabel)};
}

// One label more than managed_instance_filters, so whatever matches here matches there too.
std::vector<std::string> declared_volume_filters(const std::string& compute_id) {
  return {managed_filter(), compute_filter(compute_id), std::string(kInstanceIdLabel),
          std::string(kVolumePathLabel)};
}

// Does not ask for the Instance label, so list_managed_instances has to skip containers that lack
// it.
std::vector<std::string> container_filters(const std::string& compute_id) {
  return {managed_filter(), compute_filter(compute_id)};
}

}  // namespace

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::list_managed_instances() {
  auto self = shared_from_this();
  auto containers = co_await docker::list_managed_containers(*state_, container_filters(state_->compute_id));
  if (!containers) co_return std::unexpected(InstanceError{std::move(containers.error()), std::nullopt});
  auto volumes = co_await list_volumes(docker(), managed_instance_filters(state_->compute_id));
  if (!volumes) co_return std::unexpected(InstanceError{std::move(volumes.error()), std::nullopt});

  std::vector<std::string> ids;
  for (const auto& volume : *volumes) {
    // The filters also let declared volumes through, so agent_volume_owner decides per volume
    // whether it counts; an empty answer skips it.
    if (auto owner = agent_volume_owner(volume)) ids.push_back(std::move(*owner));
  }
  for (const auto& container : *containers) {
    const auto instance = container.labels.find(std::string(kInstanceIdLabel));
    if (instance != container.labels.end()) ids.push_back(instance->second);
  }
  co_return sorted_ids(std::move(ids));
}

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::list_declared_volumes() {
  auto self = shared_from_this();
  auto volumes = co_await list_volumes(docker(), declared_volume_filters(state_->compute_id));
  if (!volumes) co_return std::unexpected(InstanceError{std::move(volumes.error()), std::nullopt});

  std::vector<std::string> ids;
  // With no records directory the engine's volumes alone make the list, and no blocking pool is
  // needed.
  if (!fields_.volume_records_dir.empty()) {
    if (state_->blocking == nullptr)
      co_return std::unexpected(InstanceError{"listing the records failed: no blocking pool", std::nullopt});
    std::expected<std::vector<std::string>, std::string> recorded;
    try {
      // Named first: g++ 12 mishandles a lambda temporary passed straight into an awaited call.
      auto list = [dir = fields_.volume_records_dir] { return record_instance_ids(dir); };
      // `list` owns a copy of the directory path, so the work on the pool reads no member of the
      // executor.
      recorded = co_await state_->blocking->run(std::move(list));
    } catch (const std::exception& error) {
      // A throw becomes the same kind of error as a returned one, so both leave below with one
      // message form.
      recorded = std::unexpected(std::string(error.what()));
    }
    if (!recorded) {
      co_return std::unexpected(
          InstanceError{fmt::format("listing the records failed: {}", recorded.error()), std::nullopt});
    }
    // Records and volumes are joined, not intersected: an Instance with a record but no volume is
    // still listed, and so is the reverse.
    ids = std::move(*recorded);
  }
  for (const auto& volume : *volumes) {
    if (auto owner = declared_volume_owner(volume)) ids.push_back(std::move(*owner));
  }
  co_return sorted_ids(std::move(ids));
}

}  // namespace velkor::compute_core::container
