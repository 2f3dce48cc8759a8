/*
 * Turns the observed state of Instances into the JSON body of a PUT and decodes the answer into
 * one outcome per listed Instance. On the way out, request_json wraps the objects built by
 * report_json, which in turn nests the progress, disk and client version objects. On the way in,
 * read_response_json checks the shape of the body, and post_runtime_report reaches it through
 * runtime_api_request, which adds the protocol version check. The text functions index their
 * tables by enumerator value, so those tables and the enums in the header must change together.
 */
#include "contract_sync/runtime_report.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "contract/wire_reader.h"
#include "contract_sync/runtime_api.h"

namespace velkor::compute_core {

namespace {

using nlohmann::ordered_json;
using wire::Json;
using wire::Read;

constexpr std::string_view kRuntimeRoute = "/api/compute/instances/runtime";

// Paired by position with kOutcomes: index 1 ties "ignored_stale" to kIgnoredStale. An outcome
// added or moved in one array needs the same change in the other.
constexpr std::array<std::string_view, 3> kOutcomeTexts{"applied", "ignored_stale", "rejected"};
constexpr std::array<RuntimeReportOutcome, 3> kOutcomes{
    RuntimeReportOutcome::kApplied, RuntimeReportOutcome::kIgnoredStale, RuntimeReportOutcome::kRejected};

// The numbers passed to fill.required are positions in these member lists, so reordering a list
// means renumbering its reader.
constexpr std::array<std::string_view, 2> kResultMembers{"instanceId", "outcome"};
constexpr std::array<std::string_view, 2> kReportResponseMembers{"protocolVersion", "results"};
const wire::Shape kResultShape{"struct RuntimeReportResult", kResultMembers, 2};
const wire::Shape kReportResponseShape{"struct RuntimeReportResponse", kReportResponseMembers, 2};

// Tests presence, not truth: a layersDone of 0 or an empty string is still written, and only a
// missing value drops the key.
template <class T>
void put(ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

ordered_json progress_json(const StartProgress& progress) {
  ordered_json out;
  out["stage"] = wire_text(progress.stage);
  put(out, "layersDone", progress.layers_done);
  put(out, "layers", progress.layers);
  put(out, "bytes", progress.bytes);
  put(out, "totalBytes", progress.total_bytes);
  return out;
}

ordered_json usage_json(const DiskUsage& usage) {
  ordered_json out;
  put(out, "usedBytes", usage.used_bytes);
  put(out, "limitBytes", usage.limit_bytes);
  out["state"] = wire_text(usage.state);
  if (usage.basis) out["basis"] = wire_text(*usage.basis);
  put(out, "measuredAtUnixMs", usage.measured_at_unix_ms);
  put(out, "reason", usage.reason);
  return out;
}

// Starts from an explicit object because a default-constructed ordered_json is null; with neither
// figure present the result is {} instead of null.
ordered_json disk_json(const InstanceDiskReport& disk) {
  ordered_json out = ordered_json::object();
  if (disk.volumes) out["volumes"] = usage_json(*disk.volumes);
  if (disk.layer) out["layer"] = usage_json(*disk.layer);
  return out;
}

// ordered_json keeps insertion order, so the order of these statements is the key order on the
// wire.
ordered_json report_json(const RuntimeReport& report) {
  ordered_json out;
  out["instanceId"] = report.instance_id;
  put(out, "acknowledgedCommandId", report.acknowledged_command_id);
  out["observedRuntimeState"] = wire_text(report.observed_runtime_state);
  out["observedAtUnixMs"] = report.observed_at_unix_ms;
  if (report.error_reason) out["errorReason"] = wire_text(*report.error_reason);
  put(out, "errorDetail", report.error_detail);
  put(out, "pinnedDigest", report.pinned_digest);
  if (report.start_progress) out["startProgress"] = progress_json(*report.start_progress);
  if (report.disk) out["disk"] = disk_json(*report.disk);
  // Unlike disk, which may go out as {}, clientVersion is dropped altogether when both of its
  // members are empty.
  if (report.client_version && (report.client_version->version || report.client_version->available)) {
    ordered_json version = ordered_json::object();
    put(version, "version", report.client_version->version);
    put(version, "available", report.client_version->available);
    out["clientVersion"] = std::move(version);
  }
  return out;
}

ordered_json request_json(const std::vector<RuntimeReport>& reports) {
  ordered_json out;
  out["protocolVersion"] = kRuntimeProtocolVersion;
  // An explicit array, so that an empty list of reports serializes as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& report : reports) list.push_back(report_json(report));
  out["reports"] = std::move(list);
  return out;
}

Read<RuntimeReportOutcome> read_outcome(const Json& value) {
  return wire::read_variant<RuntimeReportOutcome>(value, kOutcomeTexts, kOutcomes);
}

Read<RuntimeReportResult> read_result(const Json& value) {
  return wire::read_record<RuntimeReportResult>(value, kResultShape,
                                                [](wire::Filler& fill, RuntimeReportResult& out) {
                                                  fill.required(0, out.instance_id, wire::read_string);
                                                  fill.required(1, out.outcome, read_outcome);
                                                });
}

// Flattens the reader's error to a string, the form shared by both callers:
// read_runtime_report_response and the decode step of runtime_api_request.
std::expected<RuntimeReportResponse, std::string> read_response_json(const Json& value) {
  auto response = wire::read_record<RuntimeReportResponse>(
      value, kReportResponseShape, [](wire::Filler& fill, RuntimeReportResponse& out) {
        fill.required(0, out.protocol_version, wire::read_uint<std::uint32_t>);
        fill.required(1, out.results, [](const Json& v) { return wire::read_list(v, read_result); });
      });
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
}

}  // namespace

// The cast is an unchecked index: kBlocked has value 4 and picks "blocked". An enumerator added
// without its text here would read past the end of the array.
std::string_view wire_text(ObservedRuntimeState state) {
  static constexpr std::array<std::string_view, 7> kTexts{"stopped", "starting",    "running", "stopping",
                                                          "blocked", "unavailable", "error"};
  return kTexts[static_cast<std::size_t>(state)];
}

std::string_view wire_text(DiskLimitState state) {
  static constexpr std::array<std::string_view, 5> kTexts{"enforced", "not_enforced", "not_binding",
                                                          "unlimited", "partly_enforced"};
  return kTexts[static_cast<std::size_t>(state)];
}

// Every value other than kWalk comes out as "quota", so a third basis would need its own branch.
std::string_view wire_text(DiskUsageBasis basis) {
  return basis == DiskUsageBasis::kWalk ? "walk" : "quota";
}

// Separate from the wire spelling in kOutcomeTexts: kIgnoredStale is logged as "IgnoredStale" but
// arrives as "ignored_stale".
std::string_view log_name(RuntimeReportOutcome outcome) {
  static constexpr std::array<std::string_view, 3> kNames{"Applied", "IgnoredStale", "Rejected"};
  return kNames[static_cast<std::size_t>(outcome)];
}

std::string runtime_report_request_body(const std::vector<RuntimeReport>& reports) {
  return common::to_compact_json(request_json(reports));
}

// Fails in two stages with the same error type: first on text that does not parse within the size
// limit, then on JSON of the wrong shape.
std::expected<RuntimeReportResponse, std::string> read_runtime_report_response(std::string_view body) {
  auto json = common::parse_json_strict(body, client_core::kMaxResponseBody);
  if (!json) return std::unexpected(json.error().to_string());
  return read_response_json(*json);
}

// Parameters are taken by value so that the coroutine frame owns them while the request is
// suspended, whatever the caller does with its own copies.
boost::asio::awaitable<std::expected<std::vector<RuntimeReportResult>, client_core::MachineIdentityError>>
post_runtime_report(client_core::ApiClient api, std::optional<std::string> access_token,
                    std::vector<RuntimeReport> reports, std::optional<runtime::CancellationToken> abandon) {
  if (reports.empty()) co_return std::vector<RuntimeReportResult>{};
  client_core::PlatformCall call;
  call.method = "PUT";
  call.path = kRuntimeRoute;
  call.bearer_token = std::move(access_token);
  call.body = request_json(reports);
  call.abandon = std::move(abandon);
  auto response = co_await runtime_api_request(std::move(api), std::move(call), read_response_json);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The version has already been compared in runtime_api_request, so only the results are handed
  // on.
  co_return std::move(response->results);
}

}  // namespace velkor::compute_core
