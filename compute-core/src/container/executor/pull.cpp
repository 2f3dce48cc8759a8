// The image pull of a start, with its layer progress recorded for the runtime report.
#include <memory>
#include <utility>

#include "engine/image_pull.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

// What the stream's receiver keeps between pieces: the reader and the failure that ended the stream.
struct PullReading {
  PullStreamReader reader;
  std::optional<PullError> failure;
};

// Feeds each piece to the reader and records every report under the Instance; stops at a failure.
std::function<engine::PullFlow(std::string_view)> progress_recorder(ContainerExecutor& executor,
                                                                    std::shared_ptr<PullReading> reading,
                                                                    std::string instance_id) {
  return [&executor, reading = std::move(reading),
          instance_id = std::move(instance_id)](std::string_view bytes) {
    auto step = reading->reader.feed(bytes);
    for (const auto& progress : step.reports) executor.record_start_progress(instance_id, progress);
    if (!step.failure) return engine::PullFlow::kContinue;
    reading->failure = std::move(step.failure);
    return engine::PullFlow::kStop;
  };
}

engine::PullRequest pull_request(ContainerExecutor& executor, std::string reference,
                                 const std::optional<RegistryPullToken>& token,
                                 std::function<engine::PullFlow(std::string_view)> on_progress) {
  engine::PullRequest request;
  request.reference = std::move(reference);
  if (token) request.credentials = engine::RegistryCredentials{token->registry, token->token};
  request.on_progress = std::move(on_progress);
  request.clock = executor.state().clock;
  return request;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, PullError>> pull_for_instance(
    ContainerExecutor& executor, std::string reference, std::optional<RegistryPullToken> token,
    std::string instance_id) {
  auto reading = std::make_shared<PullReading>();
  auto request =
      pull_request(executor, std::move(reference), token, progress_recorder(executor, reading, instance_id));
  auto pulled = co_await engine::pull_image(executor.docker(), std::move(request));
  if (!pulled) {
    // An error answer before the stream is the engine's word on the registry; anything else is the
    // client's own failure.
    const auto& error = pulled.error();
    if (error.status != 0) co_return std::unexpected(classify_pull_error(error.message, error.status));
    co_return std::unexpected(PullError{PullErrorClass::kFailed, error.message});
  }
  if (reading->failure) co_return std::unexpected(std::move(*reading->failure));
  auto last = reading->reader.finish();
  for (const auto& progress : last.reports) executor.record_start_progress(instance_id, progress);
  if (last.failure) co_return std::unexpected(std::move(*last.failure));
  co_return reading->reader.pulled_digest();
}

}  // namespace velkor::compute_core::container
