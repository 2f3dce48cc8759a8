// The simulated platform: the state behind the platform simulator's default routes (people, their
// organizations and workspaces, issued grants, enrolled computes and their sessions) and the
// functions that register each area's routes on a PlatformSimulator.
//
// Handlers run on the simulator's threads: every access to the state takes `mutex`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/platform_simulator.h"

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

struct SimPlatformState {
  std::mutex mutex;

  // Where the simulator itself is reached; the sign-in configuration names it as `api_origin`.
  std::string api_origin;
  // The nats-server (JWT mode) whose user JWTs the platform hands out; null when none runs.
  NatsServer* nats = nullptr;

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
};

// Each area registers its routes; all of them use the one state.
void register_sign_in_routes(PlatformSimulator& sim, SimPlatformState& state);
void register_enrollment_routes(PlatformSimulator& sim, SimPlatformState& state);
void register_session_routes(PlatformSimulator& sim, SimPlatformState& state);

// The health route and every area: a whole platform.
void register_default_platform_routes(PlatformSimulator& sim, SimPlatformState& state);

}  // namespace velkor::testing
