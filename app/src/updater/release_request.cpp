/*
 * Fetches the release manifest and, separately, a package, in coroutines that hand failures back
 * as values. Both create a client through make_client, ask with get, test the status and take the
 * body through whole_body. request_release then reads the manifest and compares versions, and its
 * empty result means there is nothing to install. The two share no state, so a package's address
 * has to be handed in with its own request.
 */
#include "updater/release_request.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "client_core/http_client.h"
#include "common/url.h"
#include "updater/update_failure.h"

namespace velkor::app::updater {

namespace {

using K = UpdaterFailureKind;
using client_core::HttpClient;
using client_core::HttpRequest;
using client_core::HttpResponse;

// A package of a few hundred MiB on a slow line takes minutes; the release request stays short.
constexpr std::chrono::minutes kDownloadTimeout{15};

// Each transfer gets a client of its own because the body limit and the timeout are given at
// creation: 1 MiB for a manifest, against 15 minutes and by default 256 MiB for a package.
std::expected<std::shared_ptr<HttpClient>, UpdaterFailure> make_client(
    const std::optional<std::string>& ca_file, std::size_t max_body, std::chrono::milliseconds timeout) {
  client_core::HttpClientOptions options;
  options.ca_file = ca_file;
  options.max_body_bytes = max_body;
  options.request_timeout = timeout;
  auto client = HttpClient::create(std::move(options));
  if (!client) return std::unexpected(failure(K::kRequestBuild, client.error().text()));
  return std::move(*client);
}

HttpRequest get(std::string url, std::string_view accept, std::string_view version) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", std::string(accept)}, {"User-Agent", updater_user_agent(version)}};
  return request;
}

// A whole body, or the transfer failure that cut it short.
std::expected<std::string, UpdaterFailure> whole_body(HttpResponse& response, std::size_t max_body) {
  // The body is moved out of `response`, so it can be taken only once.
  switch (response.body_state) {
    case HttpResponse::Body::kComplete:
      return std::move(response.body);
    case HttpResponse::Body::kTooLarge:
      return std::unexpected(
          failure(K::kTransfer, fmt::format("the answer is larger than {} bytes", max_body)));
    case HttpResponse::Body::kFailed:
      break;
  }
  // Part of a body is dropped here, never returned as if it were whole.
  return std::unexpected(failure(K::kTransfer, fmt::format("the answer broke off: {}", response.body_error)));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::string updater_user_agent(std::string_view version) {
  return fmt::format("velkor-desktop-updater/{}", version);
}

// The request is taken by value because an asio awaitable starts running only when awaited, and a
// referenced argument could be gone by then.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdaterFailure>> request_release(
    ReleaseRequest request) {
  if (request.endpoint.empty()) co_return std::unexpected(failure(K::kNoEndpoint));
  std::string url = release_url(request.endpoint, request.target);
  // Parsed after the target is filled in, so the check covers the address that is really asked.
  const auto parsed = common::parse_url(url);
  if (!parsed)
    co_return std::unexpected(failure(K::kUrlParse, fmt::format("invalid endpoint URL `{}`", url)));
  if (parsed->scheme != "https") co_return std::unexpected(failure(K::kInsecureEndpoint));

  auto client = make_client(request.ca_file, kMaxManifestBytes, client_core::kRequestTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  HttpRequest asked = get(std::move(url), "application/json", request.current_version);
  auto sent = co_await (*client)->send(std::move(asked));
  if (!sent) co_return std::unexpected(failure(K::kTransfer, sent.error().text()));
  // 204 also lies within 200 to 299, so it must be caught before is_success would let it through
  // to the manifest reader.
  if (sent->status == 204) co_return std::nullopt;
  if (!is_success(sent->status)) co_return std::unexpected(failure(K::kNoValidRelease));
  auto body = whole_body(*sent, kMaxManifestBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));

  auto offer = read_update_manifest(*body, request.target);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  auto newer = is_newer_release(offer->version, request.current_version);
  if (!newer) co_return std::unexpected(std::move(newer.error()));
  // With 1.4.0 running, an offer of 1.4.0 or 1.3.9 ends here as no update, while 1.5.0 is
  // returned.
  if (!*newer) co_return std::nullopt;
  co_return std::move(*offer);
}

boost::asio::awaitable<std::expected<std::string, UpdaterFailure>> download_package(PackageRequest request) {
  auto client = make_client(request.ca_file, request.max_bytes, kDownloadTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  HttpRequest asked = get(std::move(request.url), "application/octet-stream", request.current_version);
  auto sent = co_await (*client)->send(std::move(asked));
  if (!sent) co_return std::unexpected(failure(K::kTransfer, sent.error().text()));
  // Tested before the body is taken, so the page sent with a 404 becomes a failure and not a
  // package.
  if (!is_success(sent->status)) co_return std::unexpected(download_status(sent->status));
  co_return whole_body(*sent, request.max_bytes);
}

}  // namespace velkor::app::updater
