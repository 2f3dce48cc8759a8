// Inspection of an Instance's container, the digest it runs, and the engine's storage class.
#include <fmt/format.h>

#include "compute_core/container/container_executor.h"
#include "container/names.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

// Turns the engine's answer about one container into a parsed value, and works out from it which
// image digest an Instance runs. inspect_container_answer sends the request and parses the body,
// inspect_container passes on only the parsed container, and inspect_instance checks that
// container's provenance before it reports a digest. The first two keep a missing container (an
// empty optional) apart from a failure (an error); inspect_instance folds both into "no digest".
std::optional<ContainerInspection> inspection_of(InspectedInstanceContainer container, std::string body) {
  return ContainerInspection{std::move(container), std::move(body)};
}

std::unexpected<InstanceError> inspect_failed(const std::string& name, const std::string& why) {
  return std::unexpected(InstanceError{fmt::format("inspect {} failed: {}", name, why), std::nullopt});
}

// The digest a container accepted without a binding came from: only a classic graph-driver store
// keeps the repository digests an image was pulled by.
boost::asio::awaitable<std::optional<std::string>> unbound_digest(ContainerExecutor& executor,
                                                                  std::string image_id,
                                                                  std::string reference) {
  auto answer = co_await executor.docker().send(inspect_request("images", image_id));
  if (!answer) co_return std::nullopt;
  auto image = parse_image_inspect(answer->body);
  if (!image) co_return std::nullopt;
  // Asked only after the image has been read and parsed, so an image that cannot be inspected
  // costs no further engine requests.
  if (co_await engine_storage(executor) != StorageClass::kGraphDriver) co_return std::nullopt;
  co_return repo_digest_for(reference, image->repo_digests);
}

}  // namespace

Step<std::optional<ContainerInspection>> inspect_container_answer(ContainerExecutor& executor,
                                                                  std::string name) {
  auto answer = co_await executor.docker().send(inspect_request("containers", name));
  if (!answer) {
    // A missing container is a successful answer that holds nothing, so callers test two layers:
    // `!result` for a failure, then `!*result` for absence.
    if (answer.error().not_found()) co_return std::nullopt;
    co_return inspect_failed(name, answer.error().text());
  }
  auto parsed = parse_container_inspect(answer->body);
  if (!parsed) co_return inspect_failed(name, parsed.error());
  co_return inspection_of(std::move(*parsed), std::move(answer->body));
}

Step<std::optional<InspectedInstanceContainer>> inspect_container(ContainerExecutor& executor,
                                                                  std::string name) {
  auto inspected = co_await inspect_container_answer(executor, std::move(name));
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  if (!*inspected) co_return std::nullopt;
  co_return std::move((*inspected)->container);
}

InstanceExecutor::Task<std::optional<std::string>> ContainerExecutor::inspect_instance(
    const RuntimeContractEntry& entry) {
  // Keeps the executor alive across the suspensions below, which use `*this` and state_.
  auto self = shared_from_this();
  if (!entry.workload) co_return std::nullopt;
  // No container can carry a name made from anything else.
  if (!is_docker_name_id(entry.instance_id)) co_return std::nullopt;
  // `entry` is only a reference in the coroutine frame. The reference is copied here and the name
  // built before the first suspension; nothing later reads `entry`.
  const std::string reference = entry.workload->oci_reference;
  auto inspected = co_await inspect_container(*this, container_name(entry.instance_id));
  if (!inspected || !*inspected) co_return std::nullopt;
  const InspectedInstanceContainer container = std::move(**inspected);
  const auto verdict = docker::verify_provenance(state_->key_holder.get(), container.provenance_view());
  if (const auto* bound = std::get_if<docker::ProvenanceVerified>(&verdict)) {
    // A verified container reports its digest only while it runs the expected image. On a
    // mismatch, or with no recorded digest, the answer is none, without falling back to
    // unbound_digest.
    if (bound->pulled_digest && container.image == bound->expected_image) co_return bound->pulled_digest;
    co_return std::nullopt;
  }
  // Only a container that predates the key is judged by its image's repository digests; every
  // other unverified verdict reports none.
  if (std::holds_alternative<docker::ProvenancePredatesKey>(verdict) && container.image) {
    co_return co_await unbound_digest(*this, *container.image, reference);
  }
  co_return std::nullopt;
}

}  // namespace velkor::compute_core::container
