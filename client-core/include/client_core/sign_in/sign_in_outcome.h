// What a sign-in shows the person: the prompt while they approve in the browser, and the directory
// of workspaces they may enrol this machine into once they have.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor::client_core {

// One workspace offered for enrolment, with its organization.
struct WorkspaceChoice {
  std::string org_id;
  std::string org_name;
  std::string workspace_id;
  std::string workspace_name;

  bool operator==(const WorkspaceChoice&) const = default;
};

// Who signed in and where they may enrol; read once per sign-in, never stored.
struct SignInDirectory {
  std::string display_name;
  std::optional<std::string> email;
  std::vector<WorkspaceChoice> workspaces;
  // The platform has more organizations or workspaces than the one page read of each.
  bool more_workspaces_exist = false;

  bool operator==(const SignInDirectory&) const = default;
};

// The directory completed with the name the interface proposes for this machine.
struct SignInOutcome {
  std::string display_name;
  std::optional<std::string> email;
  std::vector<WorkspaceChoice> workspaces;
  bool more_workspaces_exist = false;
  std::string default_machine_name;

  bool operator==(const SignInOutcome&) const = default;
};

// What the interface shows while the person approves: the code and the page to approve it on.
struct SignInPrompt {
  std::string user_code;
  std::string verification_uri;

  bool operator==(const SignInPrompt&) const = default;
};

// The interface's forms: snake_case keys in member order, `email` null when absent.
nlohmann::ordered_json sign_in_outcome_to_value(const SignInOutcome& outcome);
nlohmann::ordered_json sign_in_prompt_to_value(const SignInPrompt& prompt);

// The host name as the machine's default name: white space cut at both ends, "unknown" when it
// cannot be read, is not UTF-8 or is blank.
std::string normalize_host_name(std::optional<std::string> raw);
// This machine's host name, normalised.
std::string host_name();

}  // namespace velkor::client_core
