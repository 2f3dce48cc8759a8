#pragma once

// The inventory report's JSON: the request body the platform receives and the two answers it gives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inventory/host_inventory.h"

namespace velkor::compute_core {

// `host` of the report: camelCase keys in their fixed order, every member written (an absent object
// as null, an unknown memory figure as 0), each switch of the policy as 1 (allowed) or 2 (blocked).
nlohmann::ordered_json host_inventory_to_wire(const HostInventory& inventory);

nlohmann::ordered_json inventory_report_body(std::string_view report_id, std::uint64_t expected_revision,
                                             std::int64_t observed_at_unix_ms,
                                             std::string_view client_version, const HostInventory& inventory);

struct InventoryAcceptedResponse {
  std::uint32_t protocol_version = 0;
  std::string report_id;
  std::uint64_t revision = 0;
  std::int64_t accepted_at_unix_ms = 0;
  bool content_changed = false;
};

// Exactly the five members, each once and of its type.
std::expected<InventoryAcceptedResponse, std::string> decode_inventory_accepted(const nlohmann::json& json);

// The platform's current revision when `body` (a 409 answer's excerpt) is a revision conflict: a
// JSON object with the top-level code "inventory_revision_conflict" and a non-negative integer
// `currentRevision`; other members are ignored.
std::optional<std::uint64_t> revision_conflict(std::string_view body);

}  // namespace velkor::compute_core
