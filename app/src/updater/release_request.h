#pragma once

// The two transfers of the updater: the release request (is there a newer build?) and the download
// of a package. Both go to the release server over HTTPS with the updater's User-Agent.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_errors.h"
#include "updater/release_manifest.h"

namespace velkor::app::updater {

// The largest package accepted; a larger answer is refused before anything is verified or written.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} * 1024 * 1024;

struct ReleaseRequest {
  std::string endpoint;
  std::string target;
  std::string current_version;
  // The certificate authorities to trust instead of the system's (the tests' release server).
  std::optional<std::string> ca_file;
};

// "velkor-desktop-updater/{version}"
std::string updater_user_agent(std::string_view version);

// The offer of a release newer than the running version; none when the server answers 204 or its
// release is not newer.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, UpdaterFailure>> request_release(
    ReleaseRequest request);

struct PackageRequest {
  std::string url;
  std::string current_version;
  std::optional<std::string> ca_file;
  std::size_t max_bytes = kMaxPackageBytes;
};

// The whole package, in memory.
boost::asio::awaitable<std::expected<std::string, UpdaterFailure>> download_package(PackageRequest request);

}  // namespace velkor::app::updater
