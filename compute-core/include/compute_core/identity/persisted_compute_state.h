#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::compute_core {

// The only state-file layout this build reads and writes.
inline constexpr std::uint32_t kComputeStateVersion = 2;

// The enrolled machine's state record. Members are in the order of the state file; the seed is
// held here in memory only (the file always carries it empty, the credential store keeps it).
struct PersistedComputeState {
  std::uint32_t version = kComputeStateVersion;
  std::string api_public_origin;
  std::string nkey_seed;
  std::optional<std::string> owner_user_id;
  std::string compute_id;
  std::string org_id;
  std::string workspace_id;
  std::string public_nkey;
  std::string session_id;
  std::vector<std::string> nats_servers;
  std::uint64_t connection_epoch = 0;
  std::uint64_t inventory_revision = 0;
  std::uint32_t control_protocol_version = 0;

  bool operator==(const PersistedComputeState&) const = default;
};

}  // namespace velkor::compute_core
