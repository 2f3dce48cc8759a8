// The simulated platform: the state behind the platform simulator's default routes (people, their
// organizations and workspaces, issued grants, enrolled computes and their sessions) and the
// functions that register each area's routes on a PlatformSimulator.
//
// Handlers run on the simulator's threads: every access to the state takes `mutex`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/platform_simulator.h"
#include "testing/registry_token.h"

namespace velkor::testing {

class NatsServer;

struct SimWorkspace {
  std::string id;
  std::string name;
};

struct SimOrganization {
  std::string id;
  std::string name;
  std::vector<SimWorkspace> workspaces;
  bool suspended = false;
};

struct SimUser {
  std::string id;
  std::string display_name;
  std::string email;
};

// One enrolled machine as the platform knows it.
struct SimCompute {
  std::string compute_id;
  std::string org_id;
  std::string workspace_id;
  std::string public_nkey;
  std::string session_id;
  std::string owner_user_id;  // empty: no owner
  std::uint64_t connection_epoch = 1;
  std::uint64_t inventory_revision = 0;
  std::string api_access_token;
};

// ---- release area (sim_platform_release.cpp): the release server and the software-update reports ----

struct SimPlatformState;

// One program file of a published release.
struct SimReleaseArtifact {
  std::string embodiment;
  std::string platform;
  std::string arch;
  std::string bytes;
  // The base64 minisign signature document the catalog lists; none: the catalog lists no signature.
  std::optional<std::string> signature;
};

struct SimReleases {
  // Catalog documents served at /downloads/v{version}.json, by version; a test may write any JSON.
  std::map<std::string, nlohmann::ordered_json> catalogs;
  // The version whose catalog /downloads/latest.json serves; none: 404.
  std::optional<std::string> latest;
  // Program files served at /downloads/files/{name}, by name.
  std::map<std::string, std::string> files;
  // The software-update reports accepted (PUT /api/compute/software-update), in arrival order.
  std::vector<nlohmann::ordered_json> reports;
};

// Publishes `version` as the latest release: its catalog lists each artifact with its URL on the
// simulator (`api_origin`), its SHA-256 and its signature, and the release routes serve the files.
// Takes state.mutex.
void publish_sim_release(SimPlatformState& state, const std::string& version,
                         const std::vector<SimReleaseArtifact>& artifacts);

// The software-update reports and the release server.
void register_release_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- end of release area ----

// ---- application release area (sim_platform_app_release.cpp): the desktop application's updater ----

struct SimAppReleases {
  // What GET /client/updater/{target}/latest.json answers, by target; a target without one: 404.
  std::map<std::string, SimResponse> manifests;
  // Packages served at /client/updater/files/{name}, by name.
  std::map<std::string, std::string> files;
};

// The address of a package the app release routes serve (on `api_origin`).
std::string sim_app_release_file_url(const SimPlatformState& state, const std::string& name);

void register_app_release_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- end of application release area ----

// ---- session-grant key set area (sim_platform_jwks.cpp): GET /api/signaling/platform-jwks ----

// What the key-set route answers.
enum class SimJwksMode {
  kValid,                 // 200 {"keys": keys}
  kEmpty,                 // 200 {"keys": []}
  kNonOkp,                // 200: RSA, EC, X25519 and Ed25519 entries without `x` first, then `keys`
  kPaddedX,               // 200: `keys` with "=" padding after each `x`
  kDuplicateKid,          // 200: before each key, an entry of the same kid with another public key
  kNotFoundWithValidSet,  // 404 {"keys": keys}
  kServerError,           // 500 with a JSON error body
  kHang,                  // no answer at all
};

struct SimPlatformJwks {
  SimJwksMode mode = SimJwksMode::kValid;
  // The published keys (SessionGrantSigner::jwk()).
  std::vector<nlohmann::ordered_json> keys;
  // Requests the route has received, in every mode.
  std::size_t fetches = 0;
};

void register_platform_jwks_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- end of the session-grant key set area ----

// ---- session events area (sim_platform_session_events.cpp): POST /api/compute/session-events ----

struct SimSessionEvents {
  // The `events` array of every accepted report, in arrival order.
  std::vector<nlohmann::ordered_json> batches;
  // Sessions whose events are acknowledged with this outcome instead of "applied".
  std::map<std::string, std::string> outcomes;
};

// Checks the bearer (401 for an unknown token) and the report's shape the way the platform must (the
// single key `events`, at most 100 of them, each with its keys in order and `reason` only when
// present), records it and acknowledges each event. Tests script refusals and faults on top.
void register_session_event_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- end of the session events area ----

// ---- machine identity area (sim_platform_identity.cpp): GET /api/compute/identity ----

// What the identity route answers to a compute whose API token it knows (401 otherwise).
enum class SimIdentityMode {
  kFull,         // 200: the compute, its organization and workspace, and its owner when it has one
  kNoOwner,      // 200: the same with "owner": null
  kBadBody,      // 200: a description whose compute lacks its id
  kNotFound,     // 404 with an error body: an API that does not serve the route
  kUnavailable,  // 503 with an error body
};

struct SimMachineIdentity {
  SimIdentityMode mode = SimIdentityMode::kFull;
  // The names the platform lists computes under, by compute id; a compute not named here is
  // listed as "Machine <compute id>".
  std::map<std::string, std::string> compute_names;
  // Requests the route has received, in every mode.
  std::size_t requests = 0;
};

void register_identity_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- end of the machine identity area ----

struct SimPlatformState {
  std::mutex mutex;

  // Where the simulator itself is reached; the sign-in configuration names it as `api_origin`.
  std::string api_origin;
  // The nats-server (JWT mode) whose user JWTs the platform hands out; null when none runs.
  NatsServer* nats = nullptr;
  // Release catalogs, program files and the software-update reports (release area).
  SimReleases releases;
  // The application updater's manifests and packages (application release area).
  SimAppReleases app_releases;
  // Told one line for each report the platform accepts (inventory, runtime); called with `mutex`
  // held. The simulator program prints them.
  std::function<void(const std::string&)> on_accepted;

  // Directory and people.
  SimUser user{"user-1", "Ada Lovelace", "ada@example.com"};
  std::vector<SimOrganization> organizations{
      {"org-1", "Analytical Engines", {{"ws-1", "Research"}, {"ws-2", "Production"}}, false}};

  // --- sign-in area (device-code issuer, directory, enrolment grants) ---
  // Approve a device code at its first poll (the program's default); otherwise the token route answers
  // authorization_pending until a test scripts another answer.
  bool auto_approve_sign_in = true;
  // Access tokens handed to signed-in people (token -> user id).
  std::map<std::string, std::string> access_tokens;
  // Unused enrolment grants (grant token -> {org id, workspace id}).
  std::map<std::string, std::pair<std::string, std::string>> enrollment_grants;

  // --- enrolment and recovery area ---
  std::map<std::string, SimCompute> computes;  // by compute id
  // Unused recovery grants (grant token -> compute id).
  std::map<std::string, std::string> recovery_grants;

  // --- session area (challenges, refresh, signaling credentials) ---
  struct Challenge {
    std::string compute_id;
    std::string session_id;
    std::string payload;  // the raw proof payload bytes
    bool rotate = false;
    std::uint64_t next_epoch = 0;
  };
  std::map<std::string, Challenge> challenges;  // by challenge id
  // How long the API access tokens and the NATS user JWTs of credential bundles live; tests shorten
  // them to see renewals and rotations.
  std::chrono::milliseconds api_token_lifetime = std::chrono::hours(1);
  std::chrono::milliseconds nats_token_lifetime = std::chrono::hours(1);

  // --- runtime area (runtime contract, runtime reports, placement): sim_platform_runtime.cpp ---
  struct Runtime {
    // The contract body answered to each compute (by compute id); a compute without one gets
    // {"protocolVersion":1,"instances":[]}.
    std::map<std::string, nlohmann::ordered_json> contracts;
    // Every runtime report request accepted, in arrival order.
    struct Report {
      std::string compute_id;
      nlohmann::ordered_json body;
    };
    std::vector<Report> reports;
    // The newest `observedAtUnixMs` accepted per Instance id; an older or equal one is answered
    // "ignored_stale".
    std::map<std::string, std::int64_t> last_observed_at;
    // Where each Instance stands for the placement query; an Instance not named here is "unknown".
    struct Placement {
      std::string placement;  // "active", "archived" or "unknown"
      std::optional<std::int64_t> archived_at_unix_ms;
    };
    std::map<std::string, Placement> placements;
    // The contract answered to a compute that has none of its own; none: an empty contract.
    std::optional<nlohmann::ordered_json> default_contract;
  } runtime;
  // --- end of the runtime area ---
  // --- instance grants area (registry pull tokens and the create-time exchange of a container start) ---
  struct InstanceGrants {
    std::string compute_id;  // only this compute's API token may ask
    std::string registry;    // what each pull token is good for
    std::string repository;
    std::optional<std::string> grant_token;  // the exchange's bootstrap grant; none answers null
    std::map<std::string, std::string> platform_env;
    std::map<std::string, std::string> launch_env;
    std::map<std::string, std::string> secret_env;
    // The exchange answers 409 connection_unavailable (the Instance's connection is not ready).
    bool connection_unavailable = false;
  };
  std::map<std::string, InstanceGrants> instance_grants;  // by Instance id
  std::vector<std::string> issued_pull_tokens;            // every pull token handed out, in order
  // Signs each pull token as a registry JWT granting pull on the Instance's repository; none: a pull
  // token is a random text no registry accepts.
  std::optional<RegistryTokenIssuer> registry_tokens;
  // --- end of the instance grants area ---
  // ---- inventory area (PUT /api/compute/inventory) ----
  // Each accepted report, in order; a compute's current inventory is its latest entry and its
  // revision is its `SimCompute::inventory_revision`.
  struct AcceptedInventory {
    std::string compute_id;
    std::string report_id;
    std::uint64_t revision = 0;
    nlohmann::ordered_json host;
  };
  std::vector<AcceptedInventory> accepted_inventories;
  // ---- end of the inventory area ----
  // The session-grant key set (sim_platform_jwks.cpp).
  SimPlatformJwks platform_jwks;
  // Session event reports (sim_platform_session_events.cpp).
  SimSessionEvents session_events;
  // The machine identity route (sim_platform_identity.cpp).
  SimMachineIdentity machine_identity;
};

// Each area registers its routes; all of them use the one state.
void register_sign_in_routes(PlatformSimulator& sim, SimPlatformState& state);
void register_enrollment_routes(PlatformSimulator& sim, SimPlatformState& state);
void register_session_routes(PlatformSimulator& sim, SimPlatformState& state);
void register_runtime_routes(PlatformSimulator& sim, SimPlatformState& state);
// The token service a token-mode registry names in its challenge; it answers 401, so an engine that
// pulls without the platform's token is refused.
inline constexpr const char* kRegistryRealmPath = "/registry/token";

void register_instance_grant_routes(PlatformSimulator& sim, SimPlatformState& state);

// The health route and every area: a whole platform.
void register_default_platform_routes(PlatformSimulator& sim, SimPlatformState& state);

// ---- inventory area ----
// The inventory report: accepts a report naming the compute's current revision, answers any other
// with a revision conflict (409 "inventory_revision_conflict" with `currentRevision`).
void register_inventory_routes(PlatformSimulator& sim, SimPlatformState& state);
// ---- end of the inventory area ----

}  // namespace velkor::testing
