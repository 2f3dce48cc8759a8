/*
 * Gets a release catalog or an artifact over HTTP and turns the answer into checked values.
 * release_catalog_url builds the address, fetch_release_catalog sends the request and passes the
 * body through success_body to parse_release_catalog, and find_artifact searches the result for an
 * entry whose url download_artifact can fetch. No state is kept between calls. Failures travel as
 * std::expected: parsing and decoding report a ReleaseError, while the two coroutines wrap the
 * reason in an UpdateError. The sha256 and signature members are only carried along here, not
 * compared with downloaded bytes.
 */
#include "client_core/update/release_catalog.h"

#include <utility>

#include "client_core/platform_request.h"
#include "client_core/update/release_version.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

std::expected<CatalogArtifact, std::string> decode_artifact(const nlohmann::json& json) {
  if (auto object = common::expect_json_object(json); !object) return std::unexpected(object.error().text());
  CatalogArtifact artifact;
  using Member = std::string CatalogArtifact::*;
  // Pairs a JSON key with the string member it fills, so a new mandatory string needs one more
  // row. Row order decides what is reported when several fields are bad: an entry lacking both
  // platform and url is reported for platform.
  const std::pair<const char*, Member> required[] = {
      {"embodiment", &CatalogArtifact::embodiment},
      {"platform", &CatalogArtifact::platform},
      {"arch", &CatalogArtifact::arch},
      {"url", &CatalogArtifact::url},
      {"sha256", &CatalogArtifact::sha256},
  };
  for (const auto& [key, member] : required) {
    auto decoded = common::required_field<std::string>(json, key);
    if (!decoded) return std::unexpected(decoded.error().text());
    artifact.*member = std::move(*decoded);
  }
  // An absent signature is not an error, so code that depends on one must look at the member
  // itself.
  auto signature = common::optional_field<std::string>(json, "signature");
  if (!signature) return std::unexpected(signature.error().text());
  artifact.signature = std::move(*signature);
  return artifact;
}

// The answer's body when the server answered 2xx with a whole body; else why not.
std::expected<std::string, std::string> success_body(std::expected<HttpResponse, HttpError> sent,
                                                     std::size_t max_body_bytes) {
  // The order of checks sets the message: a failed send has no status to read, and a 404 whose
  // body broke off is reported as HTTP 404, not as a broken body.
  if (!sent) return std::unexpected(sent.error().text());
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected("the server answered HTTP " + std::to_string(sent->status));
  }
  switch (sent->body_state) {
    case HttpResponse::Body::kComplete:
      // The explicit move matters: a member of a parameter is not moved implicitly on return, so
      // the whole body would be copied.
      return std::move(sent->body);
    case HttpResponse::Body::kTooLarge:
      return std::unexpected("the answer is larger than " + std::to_string(max_body_bytes) + " bytes");
    case HttpResponse::Body::kFailed:
      break;
  }
  return std::unexpected("the answer broke off: " + sent->body_error);
}

HttpRequest get(std::string url, std::optional<runtime::CancellationToken> abandon) {
  HttpRequest request;
  request.url = std::move(url);
  request.abandon = std::move(abandon);
  return request;
}

}  // namespace

// Two kinds give no text of their own because parse_release_catalog and reported_version put the
// full reason in the detail.
std::string_view kind_text(ReleaseErrorKind kind) {
  switch (kind) {
    case ReleaseErrorKind::kInvalidCatalog:
    case ReleaseErrorKind::kNoVersion:
      return {};
    case ReleaseErrorKind::kInvalidBase64:
      return "invalid base64";
    case ReleaseErrorKind::kNotUtf8Text:
      return "the decoded bytes are not UTF-8 text";
  }
  return {};
}

// One bad artifact rejects the whole catalog, so a caller gets either the full list in document
// order or kInvalidCatalog, not a shortened list. An empty artifacts array is accepted.
std::expected<ReleaseCatalog, ReleaseError> parse_release_catalog(std::string_view body) {
  const auto invalid = [](std::string reason) {
    return common::fail(ReleaseErrorKind::kInvalidCatalog, std::move(reason));
  };
  auto json = common::parse_json_strict(body, body.size());
  if (!json) return invalid(json.error().to_string());
  if (auto object = common::expect_json_object(*json); !object) return invalid(object.error().text());
  ReleaseCatalog catalog;
  auto version = common::required_field<std::string>(*json, "version");
  if (!version) return invalid(version.error().text());
  catalog.version = std::move(*version);
  const auto artifacts = json->find("artifacts");
  if (artifacts == json->end()) return invalid("missing field `artifacts`");
  // Without this check the loop below would accept other types: nlohmann iterates null as an empty
  // list and an object as its values.
  if (!artifacts->is_array()) {
    return invalid("invalid type: " + std::string(common::json_type_name(*artifacts)) +
                   ", expected a sequence");
  }
  for (const auto& entry : *artifacts) {
    auto artifact = decode_artifact(entry);
    if (!artifact) return invalid(std::move(artifact.error()));
    catalog.artifacts.push_back(std::move(*artifact));
  }
  return catalog;
}

// The target "v1.2.3" or "1.2.3" gives /downloads/v1.2.3.json; "" or a bare "v" gives latest.json.
// The name is encoded as one segment, so a slash in the target cannot add a path level. The origin
// is joined as it stands and must not end with a slash.
std::string release_catalog_url(std::string_view origin, std::string_view target) {
  const std::string_view version = without_leading_v(target);
  if (version.empty()) return std::string(origin) + "/downloads/latest.json";
  return std::string(origin) + "/downloads/" + encode_path_segment("v" + std::string(version) + ".json");
}

// Matches all three strings exactly, case included, and returns the first hit. The pointer refers
// into catalog.artifacts, so it is valid only while that catalog lives and its vector is
// unchanged.
const CatalogArtifact* find_artifact(const ReleaseCatalog& catalog, std::string_view embodiment,
                                     std::string_view platform, std::string_view arch) {
  for (const auto& artifact : catalog.artifacts) {
    if (artifact.embodiment == embodiment && artifact.platform == platform && artifact.arch == arch) {
      return &artifact;
    }
  }
  return nullptr;
}

std::expected<std::string, ReleaseError> decode_base64_text(std::string_view field) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
  const auto first = field.find_first_not_of(kWhiteSpace);
  // An all-blank field must be caught before the subtraction, which needs a real first position.
  // For " ab\n" first is 1 and last is 2, which gives length 2.
  const std::string_view trimmed = first == std::string_view::npos
                                       ? std::string_view{}
                                       : field.substr(first, field.find_last_not_of(kWhiteSpace) - first + 1);
  auto bytes = common::decode_base64(trimmed);
  if (!bytes)
    return common::fail(ReleaseErrorKind::kInvalidBase64, std::string(common::to_string(bytes.error())));
  std::string text(common::as_text(*bytes));
  if (!common::is_valid_utf8(text)) return common::fail(ReleaseErrorKind::kNotUtf8Text);
  return text;
}

boost::asio::awaitable<std::expected<ReleaseCatalog, UpdateError>> fetch_release_catalog(
    std::shared_ptr<const HttpClient> http, std::string url,
    std::optional<runtime::CancellationToken> abandon) {
  // The url is copied because the error text below still needs it; download_artifact has no later
  // use and moves its own.
  auto sent = co_await http->send(get(url, std::move(abandon)));
  auto body = success_body(std::move(sent), http->options().max_body_bytes);
  if (!body)
    co_return std::unexpected(UpdateError::because("cannot fetch the release catalog", body.error()));
  auto catalog = parse_release_catalog(*body);
  if (!catalog) {
    co_return std::unexpected(
        UpdateError::because("release catalog at " + url + " is not valid", catalog.error().text()));
  }
  co_return std::move(*catalog);
}

// Holds the whole artifact in memory, so the client passed in needs a max_body_bytes large enough
// for it. Parameters are taken by value so that the coroutine owns them across the co_await.
boost::asio::awaitable<std::expected<std::string, UpdateError>> download_artifact(
    std::shared_ptr<const HttpClient> http, std::string url,
    std::optional<runtime::CancellationToken> abandon) {
  auto sent = co_await http->send(get(std::move(url), std::move(abandon)));
  auto body = success_body(std::move(sent), http->options().max_body_bytes);
  if (!body) co_return std::unexpected(UpdateError::because("download failed", std::move(body.error())));
  co_return std::move(*body);
}

}  // namespace velkor::client_core
