/*
 * Sends the host inventory to the platform and keeps the revision and report id that tie
 * successive reports together. Each attempt picks an id, builds the body from the current state
 * and checks the answer. An acceptance moves the inventory from pending to accepted; a revision
 * conflict updates the expected revision and goes round once more; anything else ends the call
 * with the report still pending.
 */
#include "inventory/inventory_report.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "client_core/platform_request.h"
#include "common/log.h"
#include "common/uuid.h"
#include "compute_core_internal.h"
#include "inventory/inventory_wire.h"

namespace velkor::compute_core {

namespace {

using client_core::MachineIdentityError;

// The first report and one rebuild after a revision conflict.
constexpr int kMaxAttempts = 2;

// The pending report's id when it carries the same content, else a new one; either way the state's
// pending report is this one from now on.
std::string choose_report_id(InventoryReportState& state, const HostInventory& inventory,
                             std::int64_t now_ms) {
  // Lists compare in order, so this match depends on `inventory` having been normalised. Changed
  // content replaces the pending report and its id.
  if (state.pending && state.pending->inventory == inventory) return state.pending->report_id;
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
  state.pending = PendingInventoryReport{common::uuid_v7(at), inventory};
  return state.pending->report_id;
}

}  // namespace

// `clock` is held by reference like `state` and read again on a second attempt, so it too must
// outlive the awaits.
boost::asio::awaitable<InventoryReportOutcome> report_inventory(
    HostInventory inventory, client_core::ApiClient api, std::optional<std::string> access_token,
    InventoryReportState& state, LocalPolicy policy, const runtime::Clock& clock) {
  normalize_inventory(inventory);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::int64_t observed_at = std::max<std::int64_t>(0, clock.unix_ms());
    const std::string report_id = choose_report_id(state, inventory, observed_at);

    // The token is copied, as a second attempt needs it again.
    client_core::PlatformCall call{"PUT", std::string(kInventoryRoute), access_token,
                                   inventory_report_body(report_id, state.expected_revision, observed_at,
                                                         state.client_version, inventory)};
    auto answer = co_await client_core::platform_request(api, std::move(call), decode_inventory_accepted);

    if (answer) {
      // An acceptance that fails these checks becomes an error, so it takes the failure path below
      // and leaves the revision and the pending report untouched.
      if (answer->protocol_version != kInventoryProtocolVersion) {
        answer = std::unexpected(MachineIdentityError(MachineIdentityError::Protocol{
            "unsupported inventory protocol version " + std::to_string(answer->protocol_version)}));
      } else if (answer->report_id != report_id) {
        answer = std::unexpected(MachineIdentityError(
            MachineIdentityError::Protocol{"inventory acceptance names a different report"}));
      }
    }
    if (answer) {
      state.expected_revision = answer->revision;
      // `pending` is set here, because `choose_report_id` fills it on each attempt. The move must
      // come before the reset.
      state.accepted = std::move(state.pending->inventory);
      state.pending.reset();
      daemon_log()->info(common::log_fields(
          "inventory accepted", {{"revision", std::to_string(answer->revision)},
                                 {"content_changed", answer->content_changed ? "true" : "false"}}));
      co_return InventoryReportOutcome{policy, true};
    }

    const auto* denied = answer.error().get_if<MachineIdentityError::Denied>();
    const auto current =
        denied && denied->status == kConflictStatus ? revision_conflict(denied->body) : std::nullopt;
    if (!current) {
      daemon_log()->warn(common::log_fields("inventory report failed", {{"error", answer.error().text()}}));
      co_return InventoryReportOutcome{policy, false};
    }
    // If the state said 4 and the platform answers 7, the next attempt sends 7 under the same id.
    // After a second conflict the loop ends unaccepted, but the revision learned stays for the
    // next call.
    state.expected_revision = *current;
    daemon_log()->info(common::log_fields("inventory revision conflict; rebuilding",
                                          {{"current_revision", std::to_string(*current)}}));
  }
  co_return InventoryReportOutcome{policy, false};
}

}  // namespace velkor::compute_core
