// The compute self-update: a daemon that is handed a SoftwareUpdater claims the newer stable release
// that the platform's runtime contract asks for, installs it after its digest, signature and version
// checks, and raises the restart signal; a failure is reported to the platform.
//
// The daemon's hooks:
// - each runtime sync pass, after the disk switches: `co_await updater.claim(request, api, token)`,
//   then, while `restart_requested()`, the pass ends there;
// - the inventory lists {kSoftwareUpdateCapabilityKind, kSoftwareUpdateCapabilityVersion} among the
//   capabilities of a daemon that holds an updater;
// - on its way out: `co_await updater.stop()`.
// Whoever owns the updater watches `restart_signal()` and restarts the program once it turns true.
//
// The members may be called from any task; claims must not overlap (the sync passes never do).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/http_client.h"
#include "runtime/watch.h"

namespace velkor::runtime {
class BlockingPool;
}

namespace velkor::compute_core {

// The inventory capability a daemon with an updater offers.
inline constexpr std::string_view kSoftwareUpdateCapabilityKind = "software_update";
inline constexpr std::string_view kSoftwareUpdateCapabilityVersion = "1";

// The release catalog is small; the artifact is a whole program, held in memory while it is proved.
inline constexpr std::chrono::milliseconds kCatalogRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kArtifactRequestTimeout{600'000};
inline constexpr std::size_t kMaxArtifactBytes = 256 * 1024 * 1024;

// The running program as the update task sees it.
struct UpdateTarget {
  std::string embodiment;       // selects the catalog artifact
  std::string display_name;     // names the program in error texts
  std::string program_name;     // names the program in progress lines
  std::string running_version;  // compared with the requested version
  std::string default_release_origin;
  std::string origin_variable;  // an environment variable that overrides the release origin
  std::string public_key;       // the pinned updater key: a base64 minisign public-key document
  std::string replace_hint;     // named when the program file cannot be replaced
};

// Which artifacts this program takes: "linux" and the processor `uname` reports ("x86_64", "aarch64").
struct ArtifactPlatform {
  std::string platform;
  std::string arch;
};
ArtifactPlatform running_artifact_platform();

struct SoftwareUpdaterOptions {
  // The release server's clients (a test CA file goes here too).
  client_core::HttpClientOptions catalog_http{client_core::kConnectTimeout, kCatalogRequestTimeout,
                                              client_core::kMaxResponseBody};
  client_core::HttpClientOptions artifact_http{client_core::kConnectTimeout, kArtifactRequestTimeout,
                                               kMaxArtifactBytes};
  // The program file; when not given, /proc/self/exe is read once as the updater is made.
  std::optional<std::filesystem::path> program_path;
  // Receives the progress lines (before the download, before the transfer, after success); none
  // discards them.
  std::function<void(std::string_view)> progress;
};

// The runtime contract's `softwareUpdate` as the claim reads it.
struct RequestedUpdate {
  std::string request_id;
  std::string target_version;
};

class SoftwareUpdater {
 public:
  // `executor` runs the update task; `blocking` carries its file and process work and must outlive
  // the updater's task.
  SoftwareUpdater(UpdateTarget target, SoftwareUpdaterOptions options, boost::asio::any_io_executor executor,
                  runtime::BlockingPool& blocking);
  ~SoftwareUpdater();
  SoftwareUpdater(const SoftwareUpdater&) = delete;
  SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

  // The claim step of one runtime sync pass: while an update task runs, or once the restart signal
  // is raised, nothing; a request that is not a newer stable release than the running version is
  // ignored (one warning per request id); otherwise "installing" is reported with `access_token` and
  // the update task is started. Never fails the pass.
  boost::asio::awaitable<void> claim(std::optional<RequestedUpdate> request, client_core::ApiClient api,
                                     std::string access_token);

  // True once an update has been installed: the program should restart.
  bool restart_requested() const;
  // Turns true (once) when an update has been installed.
  runtime::WatchReceiver<bool> restart_signal() const;

  // Abandons a running update task at its next wait (an install under way is finished first) and
  // waits for it to end; later claims do nothing.
  boost::asio::awaitable<void> stop();

  // Shared with the update task, which may outlive the updater; defined by the implementation.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::compute_core
