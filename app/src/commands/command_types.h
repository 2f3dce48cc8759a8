#pragma once

// What a command call is made of on the backend side: the answer it owes the bridge (exactly once),
// what it answers with, and the application's state it may take in place of arguments.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "client_core/command_error.h"
#include "platform/opener.h"

namespace velkor::desktop_core {
class ComputeSupervisor;
}

namespace velkor::app {

class UpdateChecker;

// The version text `app_version` answers.
inline constexpr std::string_view kAppVersion = "1.1.0";
// The host of the container engine's documentation; a build for another engine changes it here.
inline constexpr std::string_view kDockerDocsOrigin = "https://docs.docker.com";

// Why a call was refused: a command's own `CommandError` (as its wire object) or one of the bridge's
// own texts (a bare JSON string, which the interface shows as "unexpected").
struct CommandRejection {
  nlohmann::ordered_json value;

  static CommandRejection of(const client_core::CommandError& error) {
    return CommandRejection{client_core::command_error_to_value(error)};
  }
  static CommandRejection bridge(std::string text) {
    return CommandRejection{nlohmann::ordered_json(std::move(text))};
  }

  bool operator==(const CommandRejection&) const = default;
};

// A command's answer: its value (JSON null for none) or its rejection.
using CommandOutcome = std::expected<nlohmann::ordered_json, CommandRejection>;

// The bridge's means to answer one call. It delivers the first outcome and ignores any later one, so
// a call is settled exactly once whatever path its command takes.
class CommandAnswer {
 public:
  using Deliver = std::function<void(CommandOutcome)>;

  explicit CommandAnswer(Deliver deliver) : deliver_(std::move(deliver)) {}
  CommandAnswer(CommandAnswer&&) noexcept = default;
  CommandAnswer& operator=(CommandAnswer&&) noexcept = default;
  CommandAnswer(const CommandAnswer&) = delete;
  CommandAnswer& operator=(const CommandAnswer&) = delete;

  void answer(CommandOutcome outcome) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(outcome));
  }
  bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

// What every command reaches of the application itself; it cannot be missing.
struct AppHandle {
  // Runs the asynchronous commands (the shared multi-threaded runtime).
  boost::asio::any_io_executor executor;
  // Hands web addresses and folders to the desktop.
  std::shared_ptr<platform::Opener> opener;
  // The folder the log files are written to (platform::app_log_dir in the product).
  std::function<std::expected<std::filesystem::path, std::string>()> log_dir;
  // Shows, restores and focuses the main window; nothing when there is none.
  std::function<void()> show_main_window;
  // Starts the quit task and returns at once.
  std::function<void()> request_quit;
  // The container engine's socket, as the engine's own environment names it; empty: no local socket.
  std::function<std::filesystem::path()> engine_socket;
  std::string version{kAppVersion};
  std::string docs_origin{kDockerDocsOrigin};
};

// The state the setup step registers for the commands; either may be missing, which the commands that
// take it refuse with the bridge's text.
struct CommandContext {
  AppHandle app;
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor;
  std::shared_ptr<UpdateChecker> checker;

  std::expected<std::shared_ptr<desktop_core::ComputeSupervisor>, CommandRejection> supervisor_for(
      std::string_view command) const;
  std::expected<std::shared_ptr<UpdateChecker>, CommandRejection> checker_for(std::string_view command) const;
};

}  // namespace velkor::app
