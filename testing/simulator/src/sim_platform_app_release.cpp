// The desktop application's release server: one manifest per release target, as a test programs it
// (any status, any body), and the packages it names.
#include <mutex>
#include <string>

#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

// Must match the files route registered below, because the download URLs are built from this
// prefix.
constexpr std::string_view kFilesPath = "/client/updater/files/";

SimResponse manifest(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  const auto found = state.app_releases.manifests.find(request.params.at("target"));
  if (found == state.app_releases.manifests.end())
    return sim_support::error_answer(404, "not_found", "no release for this target");
  // The programmed answer goes out as it is, status included, and is copied before the lock is
  // released.
  return found->second;
}

SimResponse package(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  const auto found = state.app_releases.files.find(request.params.at("name"));
  if (found == state.app_releases.files.end())
    return sim_support::error_answer(404, "not_found", "no such file");
  return SimResponse::text(200, found->second, "application/octet-stream");
}

}  // namespace

// Takes no lock, so it can be called while state.mutex is held. The prefix begins with a slash, so
// api_origin is expected without a trailing one.
std::string sim_app_release_file_url(const SimPlatformState& state, const std::string& name) {
  return state.api_origin + std::string(kFilesPath) + name;
}

// The handlers keep a reference to state, so state must outlive the simulator's use of these
// routes.
void register_app_release_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("GET", "/client/updater/{target}/latest.json",
         [&state](const SimRequest& request) { return manifest(state, request); });
  sim.on("GET", "/client/updater/files/{name}",
         [&state](const SimRequest& request) { return package(state, request); });
}

}  // namespace velkor::testing
