/*
 * Translates between the inventory types and the platform's JSON. Outgoing, the report body wraps
 * the host object, and keys appear in the order in which they are assigned. Incoming, an
 * acceptance is decoded strictly and the first problem is returned as text, while a conflict body
 * is read leniently and yields either a revision or nothing. The report loop uses that last result
 * to choose between a rebuild and giving up.
 */
#include "inventory/inventory_wire.h"

#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "inventory/inventory_report.h"

namespace velkor::compute_core {

namespace {

using nlohmann::ordered_json;

// Each switch of the policy as the platform numbers it.
std::int32_t allowance_number(PolicyAllowance allowance) {
  // Any value other than `kAllowed` is sent as 2, so an allowance is never reported by default.
  return allowance == PolicyAllowance::kAllowed ? 1 : 2;
}

template <class T, class F>
ordered_json array_of(const std::vector<T>& items, F to_value) {
  // Starts as an explicit array, so an empty list is written as [] and not as null, which a
  // default-constructed value would give.
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_value(item));
  return out;
}

}  // namespace

ordered_json host_inventory_to_wire(const HostInventory& inventory) {
  // An ordered object keeps insertion order, so moving one of the assignments below changes the
  // order of the keys sent.
  ordered_json host = ordered_json::object();
  host["hostname"] = inventory.hostname;
  if (const auto& os = inventory.operating_system) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
    // array of arrays.
    host["operatingSystem"] = {{"family", os->family}, {"version", os->version}, {"kernel", os->kernel}};
  } else {
    host["operatingSystem"] = nullptr;
  }
  host["architecture"] = inventory.architecture;
  if (const auto& cpu = inventory.cpu) {
    host["cpu"] = {{"vendor", cpu->vendor},
                   {"model", cpu->model},
                   {"physicalCores", cpu->physical_cores},
                   {"logicalProcessors", cpu->logical_processors}};
  } else {
    host["cpu"] = nullptr;
  }
  // On the wire an unknown memory size and a size of 0 look the same; only the inventory record
  // tells them apart.
  host["memoryTotalBytes"] = inventory.memory_total_bytes.value_or(0);
  host["storage"] = array_of(inventory.storage, [](const StorageDevice& d) {
    return ordered_json{
        {"device", d.device}, {"kind", d.kind}, {"totalBytes", d.total_bytes}, {"removable", d.removable}};
  });
  host["gpus"] = array_of(inventory.gpus, [](const GpuDevice& d) {
    return ordered_json{{"device", d.device},
                        {"vendor", d.vendor},
                        {"model", d.model},
                        {"memoryTotalBytes", d.memory_total_bytes}};
  });
  host["displays"] = array_of(inventory.displays, [](const DisplayDevice& d) {
    return ordered_json{{"device", d.device},
                        {"widthPx", d.width_px},
                        {"heightPx", d.height_px},
                        {"refreshMillihz", d.refresh_millihz},
                        {"primary", d.primary}};
  });
  host["capabilities"] = array_of(inventory.capabilities, [](const InventoryCapability& c) {
    return ordered_json{{"kind", c.kind}, {"version", c.version}};
  });
  if (const auto& policy = inventory.local_policy) {
    host["localPolicy"] = {{"hostAccess", allowance_number(policy->host_access)},
                           {"containerExecution", allowance_number(policy->container_execution)}};
  } else {
    host["localPolicy"] = nullptr;
  }
  return host;
}

ordered_json inventory_report_body(std::string_view report_id, std::uint64_t expected_revision,
                                   std::int64_t observed_at_unix_ms, std::string_view client_version,
                                   const HostInventory& inventory) {
  ordered_json body = ordered_json::object();
  // This is the same constant the report loop compares with the version in the answer, so a change
  // to it affects both directions.
  body["protocolVersion"] = kInventoryProtocolVersion;
  body["reportId"] = report_id;
  body["expectedRevision"] = expected_revision;
  body["observedAtUnixMs"] = observed_at_unix_ms;
  body["clientVersion"] = client_version;
  body["host"] = host_inventory_to_wire(inventory);
  return body;
}

std::expected<InventoryAcceptedResponse, std::string> decode_inventory_accepted(const nlohmann::json& json) {
  // Runs before the fields are read, so a member outside this list fails the decoding even when
  // the five expected ones are fine. A new member in the answer must be added here as well.
  if (auto known = common::reject_unknown_fields(
          json, {"protocolVersion", "reportId", "revision", "acceptedAtUnixMs", "contentChanged"});
      !known) {
    return std::unexpected(known.error().text());
  }
  auto version = common::required_field<std::uint32_t>(json, "protocolVersion");
  if (!version) return std::unexpected(version.error().text());
  auto report_id = common::required_field<std::string>(json, "reportId");
  if (!report_id) return std::unexpected(report_id.error().text());
  auto revision = common::required_field<std::uint64_t>(json, "revision");
  if (!revision) return std::unexpected(revision.error().text());
  auto accepted_at = common::required_field<std::int64_t>(json, "acceptedAtUnixMs");
  if (!accepted_at) return std::unexpected(accepted_at.error().text());
  auto changed = common::required_field<bool>(json, "contentChanged");
  if (!changed) return std::unexpected(changed.error().text());
  // The values are matched to the struct by position, so this order has to follow the declaration
  // of its members.
  return InventoryAcceptedResponse{*version, std::move(*report_id), *revision, *accepted_at, *changed};
}

std::optional<std::uint64_t> revision_conflict(std::string_view body) {
  // The excerpt is at most 2048 characters long.
  auto parsed = common::parse_json_strict(body, client_core::kMaxBodyExcerptChars * 4);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = common::required_field<std::string>(*parsed, "code");
  // Other reasons for a 409 stop here, so the caller treats them as an ordinary failure and does
  // not send again.
  if (!code || *code != "inventory_revision_conflict") return std::nullopt;
  auto current = common::required_field<std::uint64_t>(*parsed, "currentRevision");
  // Without a usable revision there is nothing to rebuild the report with, so this too counts as
  // no conflict.
  if (!current) return std::nullopt;
  return *current;
}

}  // namespace velkor::compute_core
