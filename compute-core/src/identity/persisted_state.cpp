/*
 * Converts the persisted compute state to and from its JSON text, and builds or updates that state
 * from platform credentials. Reading accepts an object or a positional array; both forms share one
 * field decoder and differ only in how they look a value up. Writing always produces the object
 * form and leaves the real seed out. A state is first built from a credential bundle and handed to
 * a save step, and later bundles are merged into it through the same function.
 */
#include "compute_core/identity/persisted_state.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "common/json.h"

namespace velkor::compute_core {
namespace {

using nlohmann::json;

// Must match the kMembers entries and the indexes used in decode_fields; the array form is
// accepted only at exactly this length.
constexpr std::size_t kFieldCount = 13;
// `owner_user_id`, the one optional member.
constexpr std::size_t kOwnerIndex = 3;
constexpr std::string_view kRecordName = "struct PersistedComputeState";

// The file's member names in field order (also the order of the array form).
constexpr std::array<std::string_view, kFieldCount> kMembers = {
    "version",
    "api_public_origin",
    "nkey_seed",
    "owner_user_id",
    "compute_id",
    "org_id",
    "workspace_id",
    "public_nkey",
    "session_id",
    "nats_servers",
    "connection_epoch",
    "inventory_revision",
    "control_protocol_version",
};

// `next(index)` gives the JSON value of field `index` (null for an absent optional member), or the
// error of a missing one.
template <class Next>
std::expected<PersistedComputeState, std::string> decode_fields(Next next) {
  // Fields are filled in index order, and the first failure makes the later reads do nothing. A
  // partly filled state never leaves this function, because `failure` is tested before the return.
  PersistedComputeState state;
  std::optional<std::string> failure;
  // Takes the JSON type from the member it fills. `next` returns a pointer inside an expected,
  // hence the double dereference; the pointer must not be null here, which holds because only
  // kOwnerIndex can yield null.
  auto read = [&]<class T>(std::size_t index, T& field) {
    if (failure) return;
    auto value = next(index);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    auto decoded = common::decode_json_value<T>(**value);
    if (!decoded) {
      failure = decoded.error().text();
      return;
    }
    field = std::move(*decoded);
  };
  auto read_optional = [&](std::size_t index, std::optional<std::string>& field) {
    if (failure) return;
    auto value = next(index);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    // Absent and null both mean none.
    if (*value == nullptr || (*value)->is_null()) return;
    auto decoded = common::decode_json_value<std::string>(**value);
    if (!decoded) {
      failure = decoded.error().text();
      return;
    }
    field = std::move(*decoded);
  };
  // These indexes are positions in kMembers. Moving one without the other would read a value under
  // the wrong name and change the meaning of the array form.
  read(0, state.version);
  read(1, state.api_public_origin);
  read(2, state.nkey_seed);
  read_optional(kOwnerIndex, state.owner_user_id);
  read(4, state.compute_id);
  read(5, state.org_id);
  read(6, state.workspace_id);
  read(7, state.public_nkey);
  read(8, state.session_id);
  read(9, state.nats_servers);
  read(10, state.connection_epoch);
  read(11, state.inventory_revision);
  read(12, state.control_protocol_version);
  if (failure) return std::unexpected(std::move(*failure));
  return state;
}

}  // namespace

// Writes the 13 members in kMembers order, which ordered_json preserves. The seed member stays
// although its secret is withheld, because decode_fields reports an error when it is missing.
std::string encode_persisted_state(const PersistedComputeState& state) {
  nlohmann::ordered_json out;
  out["version"] = state.version;
  out["api_public_origin"] = state.api_public_origin;
  // The seed never reaches the file.
  out["nkey_seed"] = "";
  // A missing owner is written as null, which read_optional turns back into none, so the value
  // survives a round trip.
  out["owner_user_id"] = state.owner_user_id ? nlohmann::ordered_json(*state.owner_user_id) : nullptr;
  out["compute_id"] = state.compute_id;
  out["org_id"] = state.org_id;
  out["workspace_id"] = state.workspace_id;
  out["public_nkey"] = state.public_nkey;
  out["session_id"] = state.session_id;
  out["nats_servers"] = state.nats_servers;
  out["connection_epoch"] = state.connection_epoch;
  out["inventory_revision"] = state.inventory_revision;
  out["control_protocol_version"] = state.control_protocol_version;
  return common::to_pretty_json(out);
}

namespace {

std::expected<PersistedComputeState, std::string> read_persisted_state(std::string_view text) {
  // The size limit is given to the parser, so text beyond it is reported as an error like any
  // malformed input.
  auto parsed = common::parse_json_strict(text, kMaxStateFileBytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  // Both lambdas below return pointers into this document, which stays alive until decode_fields
  // has copied the values out.
  const json& document = *parsed;

  // Only names from kMembers are looked up, so this function does not itself object to extra
  // members.
  if (document.is_object()) {
    // A missing optional member is an absent value (nullptr); a missing required one an error.
    return decode_fields([&](std::size_t index) -> std::expected<const json*, std::string> {
      const auto name = kMembers[index];
      const auto found = document.find(name);
      if (found != document.end()) return &*found;
      if (index == kOwnerIndex) return nullptr;
      return std::unexpected(fmt::format("missing field `{}`", name));
    });
  }
  if (document.is_array()) {
    // The exact length is what makes `document[index]` valid for indexes 0 to 12. Even an absent
    // owner needs its place, as null: 12 elements are refused.
    if (document.size() != kFieldCount) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", document.size(),
                                         kRecordName, kFieldCount));
    }
    return decode_fields(
        [&](std::size_t index) -> std::expected<const json*, std::string> { return &document[index]; });
  }
  // Reached for a scalar or null at the top level.
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", common::json_type_name(document), kRecordName));
}

}  // namespace

// Reports each reading fault as Corrupt, whether it came from syntax, a missing field or a wrong
// type.
std::expected<PersistedComputeState, StoreError> decode_persisted_state(std::string_view text) {
  auto decoded = read_persisted_state(text);
  if (!decoded) return std::unexpected(StoreError::Corrupt{std::move(decoded.error())});
  return std::move(*decoded);
}

// Takes nine fields and returns whether one of them changed, so a caller can tell if saving is
// needed: applying the same bundle twice in a row gives false the second time. The API token, the
// NATS JWT and their expiry times are not copied, and version, origin, seed and owner stay as they
// were.
bool apply_credentials(PersistedComputeState& state, const CredentialBundle& bundle) {
  const PersistedComputeState before = state;
  state.compute_id = bundle.compute_id;
  state.org_id = bundle.org_id;
  state.workspace_id = bundle.workspace_id;
  state.public_nkey = bundle.public_nkey;
  state.session_id = bundle.session_id;
  state.nats_servers = bundle.nats_servers;
  state.connection_epoch = bundle.connection_epoch;
  state.inventory_revision = bundle.inventory_revision;
  state.control_protocol_version = bundle.control_protocol_version;
  return state != before;
}

std::expected<PersistedComputeState, ApiError> build_persisted_state(std::string_view api_origin,
                                                                     const common::NKeyPair& key_pair,
                                                                     std::optional<std::string> owner_user_id,
                                                                     const CredentialBundle& bundle,
                                                                     const SaveStateStep& save) {
  // Exporting the seed comes first, so a key that cannot be exported fails before anything is
  // saved.
  auto seed = key_pair.seed_text();
  if (!seed) return std::unexpected(ApiError::SeedExport{seed.error().message()});

  PersistedComputeState state;
  state.version = kComputeStateVersion;
  state.api_public_origin = std::string(api_origin);
  state.nkey_seed = std::move(*seed);
  state.owner_user_id = std::move(owner_user_id);
  // The result is ignored since a new state is saved regardless of what changed.
  apply_credentials(state, bundle);

  // The state is returned only after `save` reports success, so a caller never continues with an
  // identity that was not stored.
  if (auto saved = save(state); !saved) return std::unexpected(ApiError::Store{std::move(saved.error())});
  return state;
}

}  // namespace velkor::compute_core
