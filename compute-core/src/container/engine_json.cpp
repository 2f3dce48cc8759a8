/*
 * Turns the engine's answer bodies into JSON and picks optional text and label members out of
 * them. The member readers give none instead of throwing when the value is no object or the member
 * has the wrong type, so a caller can pass on a parsed value without testing its shape first.
 */
#include "container/engine_json.h"

#include "common/json.h"

namespace velkor::compute_core::docker {
namespace {

// Listings of a few hundred containers stay well below this.
constexpr std::size_t kMaxEngineJson = 16 * 1024 * 1024;

}  // namespace

std::expected<nlohmann::json, std::string> parse_engine_json(std::string_view body) {
  auto value = common::parse_json_strict(body, kMaxEngineJson);
  if (!value) return std::unexpected("the engine's answer is not JSON: " + value.error().to_string());
  return std::move(*value);
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // A JSON null is not a string either, so a null member reads the same as a missing one.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::map<std::string, std::string>> label_map(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find("Labels");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> labels;
  // A label whose value is not text is skipped alone; the others stay. An empty Labels object
  // gives a present but empty map, not none.
  for (const auto& [key, value] : it->items()) {
    if (value.is_string()) labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

std::optional<std::string> label_value(const std::optional<std::map<std::string, std::string>>& labels,
                                       std::string_view key) {
  if (!labels) return std::nullopt;
  const auto it = labels->find(std::string(key));
  if (it == labels->end()) return std::nullopt;
  return it->second;
}

}  // namespace velkor::compute_core::docker
