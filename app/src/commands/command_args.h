#pragma once

// Reading a call's argument object. Each reader fails with the bridge's text for the first key that is
// missing or of the wrong kind; keys a command does not read are never looked at.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_types.h"

namespace velkor::app {

// The two system panes `open_permission_settings` may name.
enum class PermissionPane {
  kScreenRecording,
  kAccessibility,
};

// "ScreenRecording" or "Accessibility".
std::string_view permission_pane_name(PermissionPane pane);

class CommandArgs {
 public:
  template <class T>
  using Read = std::expected<T, CommandRejection>;

  // `command` names the call in the failure texts; `object` is the argument object as received.
  CommandArgs(std::string_view command, nlohmann::json object)
      : command_(command), object_(std::move(object)) {}

  std::string_view command() const { return command_; }

  Read<std::string> text(std::string_view key) const;
  // Missing or null reads as none.
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<bool> boolean(std::string_view key) const;
  // A JSON integer from 0 to 2^64 - 1; a negative number, a fraction or another type fails.
  Read<std::uint64_t> request_id(std::string_view key) const;
  Read<PermissionPane> pane(std::string_view key) const;

 private:
  // The member, or the missing-key failure.
  Read<const nlohmann::json*> member(std::string_view key) const;
  CommandRejection invalid(std::string_view key, std::string_view description) const;

  std::string_view command_;
  nlohmann::json object_;
};

}  // namespace velkor::app
