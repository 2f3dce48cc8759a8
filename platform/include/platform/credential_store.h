#pragma once

// The desktop's credential store: small secret texts kept by the operating system under a
// (service, account) pair, such as the machine key's seed.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

struct CredentialStoreError {
  enum class Kind {
    // The store could not be reached at all (no session bus, no secret service on it).
    kUnavailable,
    // The store was reached but did not carry out the operation (refused, locked, no answer in time).
    kFailed,
  };
  Kind kind = Kind::kFailed;
  // The credential-store client's own text; never holds the secret.
  std::string message;
};

// A locked keyring may try to open an unlock prompt and wait on it forever: every operation gives up
// after this long and reports an error, so callers never hang on the store.
inline constexpr std::chrono::milliseconds kCredentialStoreDeadline{5000};

// Reads, replaces and deletes secret texts in the credential store.
// Every call blocks until the store answers or the deadline passes: call it from blocking threads,
// never from the asynchronous workers. Safe to call from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored for (service, account), or none when there is no such entry.
  virtual std::expected<std::optional<std::string>, CredentialStoreError> read_secret(
      std::string_view service, std::string_view account) = 0;
  // Stores `secret` for (service, account), replacing an earlier one.
  virtual std::expected<void, CredentialStoreError> write_secret(std::string_view service,
                                                                 std::string_view account,
                                                                 std::string_view secret) = 0;
  // Removes the entry for (service, account); a missing entry counts as success.
  virtual std::expected<void, CredentialStoreError> delete_secret(std::string_view service,
                                                                  std::string_view account) = 0;

  // The store of this platform. `deadline` bounds each operation.
  static std::shared_ptr<CredentialStore> create(
      std::chrono::milliseconds deadline = kCredentialStoreDeadline);
};

}  // namespace velkor::platform
