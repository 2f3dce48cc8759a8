/*
 * Removes what is left of Instances that the contract no longer names. The volume sweep takes the
 * executor's declared volumes, keeps the ids without a contract entry, cuts them into chunks, asks
 * the platform about each chunk and removes volumes only for ids that archived_ids lets through.
 * Failures lean towards keeping data: a failed listing ends the sweep, a failed query skips its
 * chunk, and a failed removal affects one Instance. Removing the Instances themselves is a
 * separate path that runs one spawned task per id and waits for all of them.
 */
#include "contract_sync/departed_instances.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "contract/wire_reader.h"
#include "contract_sync/runtime_api.h"
#include "disk/disk_usage.h"
#include "runtime/spawn.h"

namespace velkor::compute_core {

namespace {

using wire::Json;
using wire::Read;

constexpr std::string_view kPlacementRoute = "/api/compute/instances/placement";

// Paired by position with kPlacements, so "archived" at index 1 stands for Placement::kArchived. A
// text added or moved here needs the same change there.
constexpr std::array<std::string_view, 3> kPlacementTexts{"active", "archived", "unknown"};
constexpr std::array<Placement, 3> kPlacements{Placement::kActive, Placement::kArchived, Placement::kUnknown};
// read_answer names these members by index (0, 1, 2), so their order is part of the code.
constexpr std::array<std::string_view, 3> kAnswerMembers{"instanceId", "placement", "archivedAtUnixMs"};
// Indexed the same way by read_response: 0 is the version, 1 the list.
constexpr std::array<std::string_view, 2> kPlacementResponseMembers{"protocolVersion", "instances"};
// Placement answers come as objects only.
const wire::Shape kAnswerShape{"struct PlacementAnswer", kAnswerMembers, std::nullopt};
const wire::Shape kPlacementResponseShape{"struct PlacementResponse", kPlacementResponseMembers,
                                          std::nullopt};

struct PlacementResponse {
  std::uint32_t protocol_version = 0;
  std::vector<PlacementAnswer> instances;
};

Read<Placement> read_placement(const Json& value) {
  return wire::read_variant<Placement>(value, kPlacementTexts, kPlacements);
}

// Reads in two steps: the two members every answer needs, then the archive time for an archived
// answer only. For "active" or "unknown" the time stays empty, even if the object carries one.
Read<PlacementAnswer> read_answer(const Json& value) {
  auto answer =
      wire::read_record<PlacementAnswer>(value, kAnswerShape, [](wire::Filler& fill, PlacementAnswer& out) {
        fill.required(0, out.instance_id, wire::read_string);
        fill.required(1, out.placement, read_placement);
      });
  if (!answer || answer->placement != Placement::kArchived) return answer;
  // The time counts only for an archived Instance, and there it must be given.
  auto members = wire::Members::open(value, kAnswerShape);
  // The dereference relies on the first read having succeeded on the same value with the same
  // shape.
  auto archived_at = wire::required(*members, 2, wire::read_i64);
  // An archived answer without a readable time is an error, not an answer with an empty time.
  if (!archived_at) return std::unexpected(std::move(archived_at.error()));
  answer->archived_at_unix_ms = *archived_at;
  return answer;
}

// Serves as the decoder handed to runtime_api_request, so a read error is flattened to its text
// here.
std::expected<PlacementResponse, std::string> read_response(const Json& value) {
  auto response = wire::read_record<PlacementResponse>(
      value, kPlacementResponseShape, [](wire::Filler& fill, PlacementResponse& out) {
        fill.required(0, out.protocol_version, wire::read_uint<std::uint32_t>);
        fill.required(1, out.instances, [](const Json& v) { return wire::read_list(v, read_answer); });
      });
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
}

// {"a", "b"} gives "a,b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The ids of `chunk` that got exactly one answer, and that answer "archived"; in chunk order.
std::vector<std::string> archived_ids(const std::vector<std::string>& chunk,
                                      const std::vector<PlacementAnswer>& answers) {
  // The keys are views into the strings of `chunk`, which must stay unchanged while the map is in
  // use.
  std::map<std::string_view, std::pair<int, bool>> seen;  // id -> (answers, archived)
  // Seeding with a count of 0 makes an id the platform left unanswered fail the count test below.
  for (const auto& id : chunk) seen.try_emplace(id, 0, false);
  for (const auto& answer : answers) {
    auto found = seen.find(answer.instance_id);
    if (found == seen.end()) continue;  // not asked about
    ++found->second.first;
    // A later answer overwrites the flag, which does no harm because a second answer already rules
    // the id out. Two "archived" answers for one id give a count of 2, and its volumes stay.
    found->second.second = answer.placement == Placement::kArchived;
  }
  std::vector<std::string> archived;
  for (const auto& id : chunk) {
    // at() finds every id, since the map was seeded from this same chunk.
    const auto& [count, is_archived] = seen.at(id);
    if (count == 1 && is_archived) archived.push_back(id);
  }
  return archived;
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them: the task runs on after
// the loop that spawned it has moved to the next id.
boost::asio::awaitable<void> remove_departed_instance(std::shared_ptr<InstanceExecutor> executor,
                                                      std::string instance_id) {
  daemon_log()->info(
      common::log_fields("instance left the runtime contract; removing it", {{"instance", instance_id}}));
  auto removed = co_await executor->remove_instance(instance_id);
  if (!removed) {
    daemon_log()->warn(common::log_fields("instance removal failed",
                                          {{"instance", instance_id}, {"error", removed.error().text()}}));
  }
}

boost::asio::awaitable<void> remove_departed_instances(std::shared_ptr<InstanceExecutor> executor,
                                                       std::vector<std::string> instance_ids) {
  // The removals are spawned on the executor this coroutine itself runs on.
  const auto on = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> removals;
  removals.reserve(instance_ids.size());
  // All tasks are spawned before the first join. Joining inside this loop would make the removals
  // run one after another.
  for (auto& id : instance_ids)
    removals.push_back(runtime::spawn(on, remove_departed_instance(executor, std::move(id))));
  // Each removal logs its own outcome; a task that ended by an exception has nothing more to say.
  for (auto& removal : removals) co_await removal.join();
}

std::vector<std::vector<std::string>> placement_chunks(std::vector<std::string> ids) {
  // Sorting has to come first, because std::unique drops only equal neighbours.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::vector<std::string>> chunks;
  // 450 distinct ids give chunks of 200, 200 and 50. An empty list gives no chunk, and so no
  // query.
  for (std::size_t at = 0; at < ids.size(); at += kMaxPlacementIds) {
    const auto end = std::min(ids.size(), at + kMaxPlacementIds);
    // The ranges do not overlap, so each string is moved out of `ids` once.
    chunks.emplace_back(std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return chunks;
}

// Does not check the number of ids; callers keep to the limit by passing one chunk from
// placement_chunks.
boost::asio::awaitable<std::expected<std::vector<PlacementAnswer>, client_core::MachineIdentityError>>
query_placement(client_core::ApiClient api, std::optional<std::string> access_token,
                std::vector<std::string> instance_ids) {
  nlohmann::ordered_json body;
  body["protocolVersion"] = kRuntimeProtocolVersion;
  body["instanceIds"] = std::move(instance_ids);
  client_core::PlatformCall call;
  call.method = "POST";
  call.path = kPlacementRoute;
  call.bearer_token = std::move(access_token);
  call.body = std::move(body);
  auto response = co_await runtime_api_request(std::move(api), std::move(call), read_response);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->instances);
}

// `executor` and `contract` are references used across suspensions, so the caller must keep both
// alive until the sweep ends.
boost::asio::awaitable<void> sweep_archived_volumes(client_core::ApiClient api,
                                                    std::optional<std::string> access_token,
                                                    InstanceExecutor& executor,
                                                    const RuntimeContract& contract) {
  auto declared = co_await executor.list_declared_volumes();
  if (!declared) {
    daemon_log()->warn(common::log_fields("listing the declared volumes failed; none is removed this pass",
                                          {{"error", declared.error().text()}}));
    co_return;
  }
  auto chunks = placement_chunks(names_without_record<RuntimeContractEntry>(
      contract.instances, *declared, &RuntimeContractEntry::instance_id));
  for (auto& chunk : chunks) {
    // The chunk is copied into the query because archived_ids needs it afterwards to match the
    // answers.
    auto answers = co_await query_placement(api, access_token, chunk);
    if (!answers) {
      daemon_log()->warn(common::log_fields(
          "asking where Instances stand failed; no declared volume of theirs is removed this pass",
          {{"error", answers.error().text()}}));
      // The other chunks are still asked about, as they do not depend on this one.
      continue;
    }
    for (auto& id : archived_ids(chunk, *answers)) {
      auto removed = co_await executor.remove_archived_volumes(id);
      if (!removed) {
        daemon_log()->warn(common::log_fields("removing the declared volumes of an archived Instance failed",
                                              {{"instance", id}, {"error", removed.error().text()}}));
      } else if (!removed->empty()) {
        // An empty result, where nothing was removed, is not logged.
        daemon_log()->info(common::log_fields("removed the declared volumes of an archived Instance",
                                              {{"instance", id}, {"removed", joined(*removed)}}));
      }
    }
  }
}

}  // namespace velkor::compute_core
