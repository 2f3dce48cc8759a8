#pragma once

// What a daemon run builds the container executor from: the run's identity and settings, handed to
// the factory the supervisor gives every run.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/container_settings.h"
#include "compute_core/executor/instance_executor.h"
#include "compute_core/local_policy/local_policy.h"
#include "runtime/watch.h"

namespace velkor::compute_core::container {

// What a run builds the container executor from.
struct ContainerExecutorInputs {
  std::string compute_id;
  std::string workspace_id;
  std::string api_origin;
  std::filesystem::path state_file;
  std::optional<runtime::WatchReceiver<LocalPolicy>> local_policy;
  PortPool port_pool;
  AdvertiseSetting advertise;
  std::optional<IpAddress> routable_address;
};

// Builds the container executor; none while no container engine answers (it is asked again later).
using ContainerExecutorFactory =
    std::function<boost::asio::awaitable<std::shared_ptr<InstanceExecutor>>(ContainerExecutorInputs)>;

}  // namespace velkor::compute_core::container
