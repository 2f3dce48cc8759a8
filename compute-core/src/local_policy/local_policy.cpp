/*
 * Converts the two-switch local policy between JSON text and LocalPolicy, and changes the value a
 * LocalPolicyStore holds along with its file. Reading goes through read_local_policy, which
 * parse_local_policy uses to report an error and load_local_policy uses with a fallback value.
 * Writing goes through to_value, so the interface JSON and the file share key names and order.
 * Changes run through update_local_policy, which under the store's mutex publishes the new value
 * and then writes the file.
 */
#include "compute_core/local_policy/local_policy.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/settings_file.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kLocalPolicyTarget = "velkor_compute_core::local_policy";
constexpr std::string_view kTypeName = "struct LocalPolicy";
constexpr std::string_view kHostAccessKey = "host_access";
constexpr std::string_view kContainerExecutionKey = "container_execution";
// The file holds two short members; room for keys an older or newer program may have added.
constexpr std::size_t kMaxLocalPolicyFileBytes = 64 * 1024;

std::expected<PolicyAllowance, std::string> decode_allowance(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected `allowed` or `blocked`", common::json_type_name(value)));
  }
  // The reference spares a copy and is valid only because is_string was checked above. The match
  // is exact, so "Allowed" is refused.
  const auto& text = value.get_ref<const std::string&>();
  if (text == "allowed") return PolicyAllowance::kAllowed;
  if (text == "blocked") return PolicyAllowance::kBlocked;
  return std::unexpected(std::string("unknown variant, expected `allowed` or `blocked`"));
}

std::expected<LocalPolicy, std::string> decode_pair(const nlohmann::json& host_access,
                                                    const nlohmann::json& container_execution) {
  // Host access is decoded first, so when both values are bad only its error is returned.
  auto host = decode_allowance(host_access);
  if (!host) return std::unexpected(std::move(host.error()));
  auto containers = decode_allowance(container_execution);
  if (!containers) return std::unexpected(std::move(containers.error()));
  return LocalPolicy{*host, *containers};
}

nlohmann::ordered_json to_value(const LocalPolicy& policy) {
  // ordered_json keeps insertion order, so host_access comes first; plain nlohmann::json would
  // sort the keys and put container_execution ahead.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value[kHostAccessKey] = policy_allowance_text(policy.host_access);
  value[kContainerExecutionKey] = policy_allowance_text(policy.container_execution);
  return value;
}

}  // namespace

// These spellings must stay equal to those decode_allowance accepts, or a saved file would no
// longer load.
std::string_view policy_allowance_text(PolicyAllowance allowance) {
  return allowance == PolicyAllowance::kAllowed ? "allowed" : "blocked";
}

std::string local_policy_interface_json(const LocalPolicy& policy) {
  return common::to_compact_json(to_value(policy));
}

std::string local_policy_file_text(const LocalPolicy& policy) {
  return common::to_pretty_json(to_value(policy));
}

namespace {

std::expected<LocalPolicy, std::string> read_local_policy(std::string_view text) {
  // The strict reader refuses a key given twice, trailing text and invalid UTF-8.
  auto parsed = common::parse_json_strict(text, kMaxLocalPolicyFileBytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const nlohmann::json& value = *parsed;

  // The array form is positional: ["allowed","blocked"] allows host access and blocks container
  // execution.
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with 2 elements", value.size(), kTypeName));
    }
    return decode_pair(value[0], value[1]);
  }
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", common::json_type_name(value), kTypeName));
  }
  // Both keys are checked before at(), which would throw on an absent one.
  // {"host_access":"allowed"} is refused for the missing `container_execution`, while unknown keys
  // are ignored.
  for (const auto key : {kHostAccessKey, kContainerExecutionKey}) {
    if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  return decode_pair(value.at(kHostAccessKey), value.at(kContainerExecutionKey));
}

}  // namespace

std::string_view kind_text(LocalPolicyErrorKind) {
  return {};
}

std::expected<LocalPolicy, LocalPolicyError> parse_local_policy(std::string_view text) {
  auto policy = read_local_policy(text);
  if (!policy) return common::fail(LocalPolicyErrorKind::kMalformed, std::move(policy.error()));
  return *policy;
}

LocalPolicy load_local_policy(const std::filesystem::path& path) {
  // Both switches come from the file or both from the defaults, never a mix.
  return common::load_settings_file(path, kMaxLocalPolicyFileBytes, LocalPolicy{}, read_local_policy,
                                    kLocalPolicyTarget,
                                    "local policy file is unreadable; falling back to blocked host access");
}

LocalPolicyStore::LocalPolicyStore(std::filesystem::path path, LocalPolicy initial)
    : path_(std::move(path)), sender_(runtime::make_watch(initial).first) {}

std::expected<void, LocalPolicyError> save_local_policy(LocalPolicyStore& store, const LocalPolicy& policy) {
  return update_local_policy(store, [&policy](const LocalPolicy&) { return policy; });
}

std::expected<void, LocalPolicyError> update_local_policy(
    LocalPolicyStore& store, const std::function<LocalPolicy(const LocalPolicy&)>& change) {
  // The lock spans reading, publishing and writing, so two concurrent changes cannot start from
  // the same old value, and files are written in the order the values were published.
  std::lock_guard lock(store.save_mutex_);
  const LocalPolicy policy = change(store.sender_.borrow());
  // The value is published before the write, so it is in effect even when the write fails;
  // kNotSaved reports the failed write and does not mean the change was undone.
  store.sender_.send(policy);
  auto written = common::write_file_atomic(store.path_, local_policy_file_text(policy));
  if (!written) return common::fail(LocalPolicyErrorKind::kNotSaved, written.error().text());
  return {};
}

}  // namespace velkor::compute_core
