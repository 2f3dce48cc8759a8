#include "engine/image_pull.h"

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json.h"
#include "runtime/cancellation.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace velkor::engine {
namespace {

namespace asio = boost::asio;

// What the receiver on the HTTP engine's strand and the silence watch share with the pull.
struct PullStream {
  std::atomic<runtime::Clock::duration::rep> last_activity{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> silent{false};
  runtime::CancellationToken abandon;
};

// Wakes at each point the stream could have gone silent for `limit`; abandons the transfer when it has.
asio::awaitable<void> watch_silence(std::shared_ptr<PullStream> stream, runtime::Clock& clock,
                                    runtime::Clock::duration limit, runtime::CancellationToken done) {
  for (;;) {
    const runtime::Clock::time_point last{runtime::Clock::duration(stream->last_activity.load())};
    const auto deadline = last + limit;
    if (clock.now() >= deadline) {
      stream->silent = true;
      stream->abandon.cancel();
      co_return;
    }
    bool finished = false;
    runtime::Select select;
    select.on(runtime::branch::cancelled(done), [&] { finished = true; })
        .on(runtime::branch::deadline(clock, deadline), [] {});
    co_await select.run();
    if (finished) co_return;
  }
}

// Ends the silence watch however the pull ends (its task may be dropped mid-stream).
struct StopOnExit {
  runtime::CancellationToken done;
  ~StopOnExit() { done.cancel(); }
};

// Leaves the reference alone when its last path component carries a tag or it carries a digest.
bool names_tag_or_digest(std::string_view reference) {
  if (reference.find('@') != std::string_view::npos) return true;
  const auto slash = reference.rfind('/');
  return reference.find(':', slash == std::string_view::npos ? 0 : slash + 1) != std::string_view::npos;
}

// The clock of a pull that names none; it holds no state.
runtime::SystemClock system_clock;

// The request with its receiver, which notes each piece's arrival and stops the transfer when the
// caller asks.
DockerRequest pull_request(const PullRequest& request, std::shared_ptr<PullStream> stream,
                           runtime::Clock& clock, std::function<PullFlow(std::string_view)> on_progress) {
  DockerRequest pull{.method = "POST", .path = {"images", "create"}, .query = pull_query(request.reference)};
  if (request.credentials) {
    pull.headers.push_back(
        {"X-Registry-Auth", registry_auth_header(request.credentials->registry, request.credentials->token)});
  }
  pull.abandon = stream->abandon;
  pull.body_stream = std::make_shared<client_core::HttpBodyStream>(
      [stream, &clock, on_progress = std::move(on_progress)](std::string_view bytes) {
        stream->last_activity = clock.now().time_since_epoch().count();
        if (!stream->stopped && on_progress && on_progress(bytes) == PullFlow::kStop) {
          stream->stopped = true;
          stream->abandon.cancel();
        }
        return client_core::HttpBodyFlow::kContinue;
      });
  return pull;
}

DockerError silence_error(const PullRequest& request) {
  return DockerError{
      0, fmt::format("the engine's pull of {} was silent for {} s", request.reference,
                     std::chrono::duration_cast<std::chrono::seconds>(request.silence_limit).count())};
}

}  // namespace

std::string registry_auth_header(std::string_view registry, std::string_view token) {
  nlohmann::ordered_json auth = {
      {"username", nullptr},       {"password", nullptr},      {"auth", nullptr},       {"email", nullptr},
      {"serveraddress", registry}, {"identitytoken", nullptr}, {"registrytoken", token}};
  std::string encoded = common::encode_base64url(common::as_bytes(common::to_compact_json(auth)));
  // The engine reads padded URL-safe base64 only.
  while (encoded.size() % 4 != 0) encoded += '=';
  return encoded;
}

DockerQuery pull_query(std::string_view reference) {
  DockerQuery query{{"fromImage", std::string(reference)}, {"platform", ""}};
  if (!names_tag_or_digest(reference)) query.emplace_back("tag", "latest");
  return query;
}

asio::awaitable<std::expected<void, DockerError>> pull_image(DockerClient& client, PullRequest request) {
  runtime::Clock& clock = request.clock != nullptr ? *request.clock : system_clock;
  auto stream = std::make_shared<PullStream>();
  stream->last_activity = clock.now().time_since_epoch().count();
  DockerRequest pull = pull_request(request, stream, clock, std::move(request.on_progress));

  StopOnExit watch_guard;
  auto watch = runtime::spawn(co_await asio::this_coro::executor,
                              watch_silence(stream, clock, request.silence_limit, watch_guard.done));
  auto answer = co_await client.send(std::move(pull));
  watch_guard.done.cancel();
  co_await watch.join();

  // A stream that ended whole stands even when the limit passed at its last moment.
  if (answer || stream->stopped) co_return std::expected<void, DockerError>{};
  if (stream->silent) co_return std::unexpected(silence_error(request));
  co_return std::unexpected(std::move(answer.error()));
}

}  // namespace velkor::engine
