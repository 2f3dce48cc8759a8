// Steps whose engine work lands with the volumes, inspection and removal code; until then each
// refuses, so a start ends with a clear failure instead of half-made objects.
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

std::unexpected<InstanceError> not_built(std::string_view what) {
  return std::unexpected(InstanceError{std::string(what) + " is not built yet", std::nullopt});
}

}  // namespace

Step<void> check_slug_holders(ContainerExecutor&, const RuntimeContractEntry&) {
  co_return not_built("slug check");
}
Step<std::string> ensure_data_volume(ContainerExecutor&, const RuntimeContractEntry&) {
  co_return not_built("the data volume");
}
Step<std::string> ensure_agent_volume(ContainerExecutor&, const RuntimeContractEntry&) {
  co_return not_built("the agent volume");
}
Step<std::vector<DeclaredMount>> ensure_declared_volumes(ContainerExecutor&, std::string,
                                                         std::optional<std::string>, std::string,
                                                         std::set<std::string>) {
  co_return not_built("declared volumes");
}
Step<std::optional<InspectedInstanceContainer>> inspect_container(ContainerExecutor&, std::string) {
  co_return not_built("container inspection");
}
Step<void> remove_container(ContainerExecutor&, std::string) {
  co_return not_built("container removal");
}
Step<void> start_container(ContainerExecutor&, std::string) {
  co_return not_built("container start");
}

}  // namespace velkor::compute_core::container
