#pragma once

// A real nats-server on a free loopback port, for tests.
//  - plain mode: no authentication;
//  - operator (JWT) mode: the fixture mints an operator and an account key pair and serves the account
//    from a memory resolver; clients authenticate with a user JWT from mint_user_jwt() (or a whole user
//    from new_user()) and a signature of the server's nonce by their user NKey; connect_client() makes
//    such a connection with libnats.
// The server runs in its own temporary directory (config and log), removed with the server unless
// `keep_files_when` says otherwise. A missing nats-server binary fails start().

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "common/nkeys.h"
#include "testing/nats_jwt.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

enum class NatsAuthMode { kPlain, kOperatorJwt };

// What a client presents in operator mode: a user JWT and the key that signs the server's nonce.
struct NatsUserCredentials {
  std::string jwt;
  common::NKeyPair key;
};

// A libnats connection, closed and destroyed with its last copy.
using NatsTestConnection = std::shared_ptr<natsConnection>;

struct NatsServerOptions {
  NatsAuthMode mode = NatsAuthMode::kPlain;
  std::string binary = "nats-server";  // looked up in PATH (and /usr/sbin) unless it holds a "/"
  std::chrono::milliseconds start_timeout{10000};
  // Asked when the server is destroyed: when it answers true, the log is printed to stderr and the
  // directory kept for inspection. Tests pass `current_test_failed` (testing/current_test.h).
  std::function<bool()> keep_files_when;
};

class NatsServer {
 public:
  static std::expected<std::unique_ptr<NatsServer>, std::string> start(NatsServerOptions options = {});

  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  std::string url() const;  // "nats://127.0.0.1:<port>"
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  NatsAuthMode mode() const { return mode_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::string log() const;

  // Operator mode only (empty otherwise).
  const std::optional<common::NKeyPair>& operator_key() const { return operator_key_; }
  const std::optional<common::NKeyPair>& account_key() const { return account_key_; }

  // A user JWT of the served account for `user_public_nkey`; fails in plain mode.
  std::expected<std::string, std::string> mint_user_jwt(
      std::string_view user_public_nkey, std::optional<std::chrono::system_clock::time_point> expires = {},
      const NatsPermissions& permissions = {}) const;

  // A fresh user NKey of the served account with a JWT valid until `expires`; fails in plain mode.
  std::expected<NatsUserCredentials, std::string> new_user(std::chrono::system_clock::time_point expires,
                                                           const NatsPermissions& permissions = {}) const;

  // One connection attempt without reconnects (time-out 5 s): unauthenticated without credentials,
  // else as their user, the nonce signed with their key. Fails with the client's status.
  std::expected<NatsTestConnection, natsStatus> connect_client(
      const std::optional<NatsUserCredentials>& credentials = std::nullopt) const;

  // Stops the server by pid (SIGTERM, then SIGKILL) and reaps it. Idempotent.
  void stop();

  // Stops the server if it runs and starts it again on the same port with the same operator and account
  // keys, so clients reconnect to it and earlier user JWTs stay valid. Fails when the server does not
  // come back (for instance when another process took the port meanwhile).
  std::expected<void, std::string> restart();

 private:
  NatsServer() = default;
  // Starts the binary on the written configuration and waits until it accepts connections.
  struct LaunchFailure {
    bool hung = false;  // it ran but never accepted connections
    std::string text;
  };
  std::expected<void, LaunchFailure> launch();

  NatsAuthMode mode_ = NatsAuthMode::kPlain;
  std::function<bool()> keep_files_when_;
  std::string binary_;
  std::chrono::milliseconds start_timeout_{0};
  std::optional<ScratchDir> dir_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
  std::optional<common::NKeyPair> operator_key_;
  std::optional<common::NKeyPair> account_key_;
};

}  // namespace velkor::testing
