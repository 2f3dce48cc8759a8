#pragma once

// A real registry (`docker-registry serve`) on a free loopback port in token mode, for pulls through
// the test Docker engine (the engine treats registries on 127.0.0.1 as insecure: plain HTTP).
//
// start() runs the registry without authentication first and pushes the seed images into it through
// the test engine (docker_engine.h; DOCKER_HOST must name it), then restarts it on the same storage
// with `auth: token`: its `rootcertbundle` is a test authority made at start, and token_issuer() holds
// the key and certificate that sign tokens it accepts (give it to SimPlatformState::registry_tokens so
// the simulator's pull-token route mints them). Each seed gets a fresh top layer of its own, and its
// tag is removed from the engine after the push, so a pull of it always downloads that layer and
// reports progress. The registry runs in its own temporary directory, removed with it unless
// `keep_files_when` says otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/registry_token.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

struct RegistrySeed {
  std::string source;      // an image the test engine holds (kDataImage, kDeskImageIdentity, ...)
  std::string repository;  // "velkor/desk"
  std::string tag = "1";
  // The size of the fresh top layer: the engine reports the download of a larger layer more often.
  std::size_t layer_bytes = 1024 * 1024;
};

struct TokenRegistryOptions {
  // Where the registry's challenge sends clients for a token: the simulator's origin and
  // kRegistryRealmPath (sim_platform.h).
  std::string realm;
  std::string service = "velkor-test-registry";
  std::string issuer = "velkor-test-platform";
  std::vector<RegistrySeed> seeds;
  std::string binary = "docker-registry";  // looked up in PATH unless it holds a "/"
  std::chrono::milliseconds start_timeout{10000};
  // Asked when the registry is destroyed: when it answers true, the log is printed to stderr and the
  // directory kept. Tests pass `current_test_failed` (testing/current_test.h).
  std::function<bool()> keep_files_when;
};

class TokenRegistry {
 public:
  static std::expected<std::unique_ptr<TokenRegistry>, std::string> start(TokenRegistryOptions options);

  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;
  ~TokenRegistry();

  std::string host() const;  // "127.0.0.1:<port>", the `registry` of a pull token
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>/<repository>:<tag>".
  std::string reference(const std::string& repository, const std::string& tag = "1") const;
  // Signs tokens this registry accepts (issuer, service, key and certificate).
  const RegistryTokenIssuer& token_issuer() const { return issuer_; }
  // Overwrites the stored top layer of repository:tag with as many other bytes: a pull of it fails on
  // that layer's checksum once its progress stream has begun.
  std::expected<void, std::string> damage_top_layer(const std::string& repository,
                                                    const std::string& tag = "1");
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::string log() const;

 private:
  TokenRegistry() = default;
  std::expected<void, std::string> launch(bool token_auth);
  std::expected<void, std::string> push(const RegistrySeed& seed);

  TokenRegistryOptions options_;
  std::optional<ScratchDir> dir_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
  RegistryTokenIssuer issuer_;
};

}  // namespace velkor::testing
