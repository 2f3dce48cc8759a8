/*
 * Gives executor operations their plain answers: empty lists, default values or no action at all.
 * Only engine_capabilities consults other methods, serves and then capabilities; the rest ignore
 * their arguments.
 */
#include "compute_core/executor/instance_executor.h"

namespace velkor::compute_core {

InstanceExecutor::Task<std::vector<Capability>> InstanceExecutor::engine_capabilities() {
  // When serves(false) says no, capabilities() is never started and the caller gets an empty list.
  if (!serves(false)) co_return std::vector<Capability>{};
  co_return co_await capabilities();
}

InstanceExecutor::Task<std::optional<std::string>> InstanceExecutor::inspect_instance(
    const RuntimeContractEntry& /*entry*/) {
  co_return std::nullopt;
}

InstanceExecutor::Task<std::optional<NetworkConvergence>> InstanceExecutor::converge_networks(
    const std::vector<RuntimeContractEntry>& /*entries*/) {
  // This optional holds a default result, whereas inspect_instance answers with an empty one, so
  // callers can tell the two apart.
  co_return NetworkConvergence{};
}

InstanceExecutor::Task<InstanceExecutor::Outcome> InstanceExecutor::restart_instance(
    std::string /*instance_id*/) {
  co_return Outcome{};
}

InstanceExecutor::Task<InstanceExecutor::Ids> InstanceExecutor::list_declared_volumes() {
  co_return std::vector<std::string>{};
}

InstanceExecutor::Task<InstanceExecutor::Ids> InstanceExecutor::remove_archived_volumes(
    std::string /*instance_id*/) {
  co_return std::vector<std::string>{};
}

InstanceExecutor::Task<void> InstanceExecutor::on_api_token(std::string /*access_token*/) {
  // The co_return is what makes this body a coroutine that completes with nothing done.
  co_return;
}

InstanceExecutor::Task<void> InstanceExecutor::on_organization_suspended() {
  co_return;
}

InstanceExecutor::Task<void> InstanceExecutor::on_daemon_stopped() {
  co_return;
}

}  // namespace velkor::compute_core
