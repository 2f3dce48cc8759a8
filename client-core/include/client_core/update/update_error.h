// The failure of one step of the compute self-update: its own sentence and the causes beneath it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velkor::client_core {

struct UpdateError {
  std::string message;
  // What led to `message`, the nearest cause first.
  std::vector<std::string> causes;

  // `message` caused by `cause`.
  static UpdateError because(std::string message, std::string cause) {
    return UpdateError{std::move(message), {std::move(cause)}};
  }

  // This failure as the cause of `outer`.
  UpdateError wrapped(std::string outer) && {
    UpdateError result{std::move(outer), {}};
    result.causes.reserve(causes.size() + 1);
    result.causes.push_back(std::move(message));
    for (auto& cause : causes) result.causes.push_back(std::move(cause));
    return result;
  }

  // The message followed by every cause, each after ": ".
  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }

  bool operator==(const UpdateError&) const = default;
};

}  // namespace velkor::client_core
