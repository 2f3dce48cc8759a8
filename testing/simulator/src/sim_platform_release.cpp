// The simulated release server and the software-update reports. The report route checks a request the
// way the platform must: the compute's current API token, `protocolVersion` first, exactly the four
// members in their order, and an error text only (and always) with the status "failed".
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/json.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using sim_support::error_answer;
// publish_sim_release() builds artifact URLs from this prefix, so it must match the files route
// registered below.
constexpr std::string_view kFilesPath = "/downloads/files/";
constexpr std::size_t kMaxReleaseBodyBytes = 64 * 1024;

SimResponse software_update_report(SimPlatformState& state, const SimRequest& request) {
  const auto authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Only the header's form is checked here. Whether the token is known is decided after the body
  // checks, so a malformed report with an unknown token gets a 400.
  if (!authorization || !authorization->starts_with(kBearer)) {
    return error_answer(401, "unauthorized", "a bearer token is required");
  }
  if (!common::parse_json_strict(request.body, kMaxReleaseBodyBytes))
    return error_answer(400, "bad_request", "body is not JSON");
  const auto body = request.json_body();
  if (!body || !body->is_object()) return error_answer(400, "bad_request", "body is not an object");
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->items()) keys.push_back(key);
  // Comparing whole vectors checks number, names and order at once, and makes the member lookups
  // below valid.
  if (keys != std::vector<std::string>{"protocolVersion", "requestId", "status", "error"}) {
    return error_answer(400, "bad_request", "unexpected keys or key order");
  }
  const auto& version = (*body)["protocolVersion"];
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) {
    return error_answer(400, "unsupported_protocol", "protocolVersion must be 1");
  }
  const auto& status = (*body)["status"];
  const auto& error = (*body)["error"];
  // A status that is not a string compares unequal to both words, so it needs no type test. The
  // error member must be present in both cases, as null with "installing" and as a string with
  // "failed".
  const bool installing = status == "installing" && error.is_null();
  const bool failed = status == "failed" && error.is_string();
  if (!(*body)["requestId"].is_string() || !(installing || failed)) {
    return error_answer(400, "bad_request", "members have the wrong types or values");
  }

  const std::string token = authorization->substr(kBearer.size());
  std::lock_guard lock(state.mutex);
  const bool known = std::any_of(state.computes.begin(), state.computes.end(),
                                 [&](const auto& entry) { return entry.second.api_access_token == token; });
  // The empty test matters for a compute whose stored token is empty: a bare "Bearer " would
  // otherwise match it.
  if (token.empty() || !known) return error_answer(401, "unauthorized", "unknown or expired API token");
  // Only accepted reports are recorded, with their whole body, for a test to inspect.
  state.releases.reports.push_back(*body);
  return SimResponse::json(200, {{"protocolVersion", 1}});
}

SimResponse catalog(SimPlatformState& state, const SimRequest& request) {
  const std::string name = request.params.at("catalog");
  std::lock_guard lock(state.mutex);
  std::optional<std::string> version = state.releases.latest;
  if (name != "latest.json") {
    constexpr std::string_view kSuffix = ".json";
    // Both tests together guarantee at least the six characters of "v.json", so the length
    // computed below cannot wrap around.
    if (!name.starts_with('v') || !name.ends_with(kSuffix))
      return error_answer(404, "not_found", "no such catalog");
    // "v1.2.0.json" has 11 characters; less one for the v and five for the suffix leaves 5, which
    // gives "1.2.0".
    version = name.substr(1, name.size() - 1 - kSuffix.size());
  }
  // Without a version to look up, the search ends at end() and gets the same 404 as an unknown
  // release.
  const auto found = version ? state.releases.catalogs.find(*version) : state.releases.catalogs.end();
  if (found == state.releases.catalogs.end()) return error_answer(404, "not_found", "no such release");
  return SimResponse::json(200, found->second);
}

SimResponse release_file(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  const auto found = state.releases.files.find(request.params.at("name"));
  if (found == state.releases.files.end()) return error_answer(404, "not_found", "no such file");
  return SimResponse::text(200, found->second, "application/octet-stream");
}

}  // namespace

void publish_sim_release(SimPlatformState& state, const std::string& version,
                         const std::vector<SimReleaseArtifact>& artifacts) {
  // Taken here, so call this without holding state.mutex. Requests see the release either not at
  // all or with its files, catalog and latest version together.
  std::lock_guard lock(state.mutex);
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& artifact : artifacts) {
    // Version 1.2.0 of embodiment "agent" for "linux" and "x64" is named "agent-1.2.0-linux-x64".
    // The name is also the key in files, so each artifact of a release needs its own combination.
    const std::string name =
        artifact.embodiment + "-" + version + "-" + artifact.platform + "-" + artifact.arch;
    const auto digest = common::sha256(common::as_bytes(artifact.bytes));
    nlohmann::ordered_json entry;
    entry["embodiment"] = artifact.embodiment;
    entry["platform"] = artifact.platform;
    entry["arch"] = artifact.arch;
    entry["url"] = state.api_origin + std::string(kFilesPath) + name;
    entry["sha256"] = digest ? common::lower_hex(*digest) : std::string();
    // An unsigned artifact has no signature member at all, rather than a null one.
    if (artifact.signature) entry["signature"] = *artifact.signature;
    listed.push_back(std::move(entry));
    state.releases.files[name] = artifact.bytes;
  }
  // Publishing a version again replaces its catalog, while other versions stay available under
  // their own names.
  state.releases.catalogs[version] = {{"version", version}, {"artifacts", std::move(listed)}};
  // The latest release is the one published last, not the one with the highest number, so a test
  // can also go back to an older version.
  state.releases.latest = version;
}

// The handlers refer to state rather than copy it, so releases published after registration are
// served too.
void register_release_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("PUT", "/api/compute/software-update",
         [&state](const SimRequest& request) { return software_update_report(state, request); });
  sim.on("GET", "/downloads/{catalog}",
         [&state](const SimRequest& request) { return catalog(state, request); });
  sim.on("GET", "/downloads/files/{name}",
         [&state](const SimRequest& request) { return release_file(state, request); });
}

}  // namespace velkor::testing
