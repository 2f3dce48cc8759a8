#pragma once

// Reading the engine's JSON answers: strict, bounded, and tolerant only where the engine leaves a
// member out.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor::compute_core::docker {

// One answer's JSON; "the engine's answer is not JSON: ..." otherwise.
std::expected<nlohmann::json, std::string> parse_engine_json(std::string_view body);

// The text member `key` of an object; none when absent, null or no text.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// A label map (`Labels`): text values only; none when absent or null.
std::optional<std::map<std::string, std::string>> label_map(const nlohmann::json& object);

// The label's value, none when the map or the label is missing.
std::optional<std::string> label_value(const std::optional<std::map<std::string, std::string>>& labels,
                                       std::string_view key);

}  // namespace velkor::compute_core::docker
