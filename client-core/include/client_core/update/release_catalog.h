// The release check of the compute self-update: the release catalog a release server publishes, the
// artifact chosen from it and the transfers that fetch both.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/http_client.h"
#include "client_core/update/release_error.h"
#include "client_core/update/update_error.h"
#include "runtime/cancellation.h"

namespace velkor::client_core {

// One built program file of a release.
struct CatalogArtifact {
  std::string embodiment;  // which program this file is
  std::string platform;    // operating system
  std::string arch;        // processor
  std::string url;
  std::string sha256;  // as the catalog writes it (64 lower-case hex digits when well formed)
  // The standard-base64 minisign signature document; absent for releases built before signing.
  std::optional<std::string> signature;
  bool operator==(const CatalogArtifact&) const = default;
};

struct ReleaseCatalog {
  std::string version;  // without a leading "v"
  std::vector<CatalogArtifact> artifacts;
  bool operator==(const ReleaseCatalog&) const = default;
};

// Strict JSON (duplicate keys refused); unknown members are skipped, a missing required member or one
// of the wrong type refuses the whole catalog with the reader's message.
std::expected<ReleaseCatalog, ReleaseError> parse_release_catalog(std::string_view body);

// origin + "/downloads/latest.json" for an empty target, else origin + "/downloads/v{target}.json"
// with the target's leading "v" characters removed (and the file name percent-encoded as one path
// segment).
std::string release_catalog_url(std::string_view origin, std::string_view target);

// The first artifact for this embodiment, platform and processor; nullptr when there is none.
const CatalogArtifact* find_artifact(const ReleaseCatalog& catalog, std::string_view embodiment,
                                     std::string_view platform, std::string_view arch);

// The text that a standard-base64 field carries (a minisign key or signature document): white space
// around the field is ignored; the decoded bytes must be UTF-8. Errors: "invalid base64: {}" and
// "the decoded bytes are not UTF-8 text".
std::expected<std::string, ReleaseError> decode_base64_text(std::string_view field);

// GETs and reads the catalog. Failures: "cannot fetch the release catalog" (transport, error status or
// an unreadable body, with the cause) and "release catalog at {} is not valid" (with the reader's
// message). `abandon` gives up on the transfer when it fires.
boost::asio::awaitable<std::expected<ReleaseCatalog, UpdateError>> fetch_release_catalog(
    std::shared_ptr<const HttpClient> http, std::string url,
    std::optional<runtime::CancellationToken> abandon);

// GETs the artifact whole, bounded by the client's body limit. Failure: "download failed" with the
// cause.
boost::asio::awaitable<std::expected<std::string, UpdateError>> download_artifact(
    std::shared_ptr<const HttpClient> http, std::string url,
    std::optional<runtime::CancellationToken> abandon);

}  // namespace velkor::client_core
