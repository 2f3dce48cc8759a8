/*
 * Turns a call's JSON arguments into typed values, or into a rejection that names the key, the
 * command and what was found instead. Required keys are looked up through member(), whose pointer
 * leads into object_ and so must not outlive this CommandArgs. optional_text() does its own lookup
 * because absence is a valid answer there, and pane() builds on text() before it checks the name.
 */
#include "commands/command_args.h"

#include <fmt/format.h>

namespace velkor::app {

namespace {

// How the mismatch is described: the kind of value that came, and the value when it is short.
std::string args_found_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("the boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // dump() prints signed and unsigned integers alike, so no getter has to choose a type and
      // 2^64 - 1 appears in full.
      return fmt::format("the integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("the fraction `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // dump() adds the quotes and escapes, so the string "7" cannot be mistaken for the integer
      // `7`.
      return fmt::format("the string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // Reached by binary and discarded values, which the library has besides the JSON kinds.
    default:
      return "a value of no known kind";
  }
}

std::string args_mismatch(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("expected {}, found {}", expected, args_found_text(value));
}

}  // namespace

std::string_view permission_pane_name(PermissionPane pane) {
  return pane == PermissionPane::kScreenRecording ? "ScreenRecording" : "Accessibility";
}

// With key `k` of command `c` holding 5 where text is wanted, the result reads: invalid args `k`
// for command `c`: expected a string, found the integer `5`.
CommandRejection CommandArgs::invalid(std::string_view key, std::string_view description) const {
  return CommandRejection::bridge(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

CommandArgs::Read<const nlohmann::json*> CommandArgs::member(std::string_view key) const {
  // Arguments that are null or an array have no keys, so each required key counts as missing. A
  // key that is present but null is found here, and the reader then reports it as the wrong kind.
  if (object_.is_object()) {
    auto found = object_.find(key);
    if (found != object_.end()) return &*found;
  }
  return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

CommandArgs::Read<std::string> CommandArgs::text(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_string()) return std::unexpected(invalid(key, args_mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

CommandArgs::Read<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  if (!object_.is_object()) return std::optional<std::string>{};
  auto found = object_.find(key);
  // The end test must come first, since an end iterator may not be dereferenced.
  if (found == object_.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return std::unexpected(invalid(key, args_mismatch(*found, "a string")));
  return std::optional<std::string>{found->get<std::string>()};
}

CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_boolean()) return std::unexpected(invalid(key, args_mismatch(**value, "a boolean")));
  return (*value)->get<bool>();
}

CommandArgs::Read<std::uint64_t> CommandArgs::request_id(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Whole numbers from 0 up only: a negative one, a fraction or any other kind is refused.
  const nlohmann::json& number = **value;
  // Parsed whole numbers from 0 up are stored as unsigned, while JSON built in code from an int is
  // signed, so both are accepted. The unsigned test short-circuits the signed one: 2^64 - 1 read
  // as int64_t would become -1 and be refused. 1.0 is a float and fails both.
  const bool whole_from_zero =
      number.is_number_unsigned() || (number.is_number_integer() && number.get<std::int64_t>() >= 0);
  if (!whole_from_zero)
    return std::unexpected(invalid(key, args_mismatch(number, "an unsigned 64-bit integer")));
  return number.get<std::uint64_t>();
}

CommandArgs::Read<PermissionPane> CommandArgs::pane(std::string_view key) const {
  auto value = text(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // The match is exact and case-sensitive; the spellings permission_pane_name() returns are not
  // accepted here.
  if (*value == "screen_recording") return PermissionPane::kScreenRecording;
  if (*value == "accessibility") return PermissionPane::kAccessibility;
  return std::unexpected(invalid(
      key, fmt::format("`{}` names no pane; expected `screen_recording` or `accessibility`", *value)));
}

}  // namespace velkor::app
