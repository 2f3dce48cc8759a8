#pragma once

// The inventory report: PUT /api/compute/inventory with the host facts, the capabilities and the
// local policy. The platform keeps the inventory under a revision; each report names the revision
// this Compute last learned, and an outdated one is answered with a revision conflict that carries
// the current revision. A resent report of unchanged facts keeps its `reportId`, so the platform can
// tell it is the same report.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "compute_core/local_policy/local_policy.h"
#include "inventory/host_inventory.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

inline constexpr std::string_view kInventoryRoute = "/api/compute/inventory";
inline constexpr std::uint32_t kInventoryProtocolVersion = 1;

// A report built and not yet accepted: a resend of the same content reuses its id.
struct PendingInventoryReport {
  std::string report_id;
  HostInventory inventory;  // normalised
};

// The bookkeeping of one connection epoch, owned by the epoch loop and lent to each report.
struct InventoryReportState {
  std::string client_version;
  std::optional<PendingInventoryReport> pending;
  // The normalised inventory of the last accepted report.
  std::optional<HostInventory> accepted;
  // Sent as `expectedRevision`; moves only to what the platform said.
  std::uint64_t expected_revision = 0;

  // A new epoch's state: nothing pending or accepted, the revision of the compute state.
  static InventoryReportState for_epoch(std::string client_version, std::uint64_t inventory_revision) {
    return InventoryReportState{std::move(client_version), std::nullopt, std::nullopt, inventory_revision};
  }
};

struct InventoryReportOutcome {
  // The policy the inventory was collected with, handed back unchanged.
  LocalPolicy policy;
  // True only when the platform accepted a report in this call.
  bool accepted = false;
};

// Normalises `inventory`, sends it and keeps the state's bookkeeping. A revision conflict (409
// "inventory_revision_conflict") is followed by one rebuilt report with the same `reportId` and the
// platform's current revision; any other failure is logged and leaves the pending report for the
// next call. Never fails outward. `state` must outlive the call; runs on the epoch loop's task, one
// report at a time.
boost::asio::awaitable<InventoryReportOutcome> report_inventory(
    HostInventory inventory, client_core::ApiClient api, std::optional<std::string> access_token,
    InventoryReportState& state, LocalPolicy policy, const runtime::Clock& clock);

}  // namespace velkor::compute_core
