#pragma once
// The platform's session-grant keys: the key-set document fetched from the platform, parsed into
// Ed25519 public keys by key id and kept for kPlatformKeyCacheLifetime. Lookups from many create
// requests may run at once; refreshes run one at a time and lookups waiting for one share its outcome.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/http_client.h"
#include "common/base64.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"
#include "server/auth/session_auth.h"

namespace velkor::server {

// Names the key set in error texts.
inline constexpr std::string_view kPlatformJwksLabel = "platform JWKS";

// The bytes of one public key, overwritten with zeros before their memory is given back (when the cache
// is replaced, a duplicate key id is overwritten, a copy handed to verification is done with, or the
// authenticator goes).
class PlatformKey {
 public:
  PlatformKey() = default;
  explicit PlatformKey(common::Bytes bytes) : bytes_(std::move(bytes)) {}
  PlatformKey(const PlatformKey& other) : bytes_(other.bytes_) {}
  PlatformKey(PlatformKey&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  PlatformKey& operator=(const PlatformKey& other);
  PlatformKey& operator=(PlatformKey&& other) noexcept;
  ~PlatformKey() { wipe(); }

  common::ByteView bytes() const { return bytes_; }

 private:
  void wipe() noexcept;
  common::Bytes bytes_;
};

using PlatformKeyMap = std::map<std::string, PlatformKey, std::less<>>;
using PlatformJwksParser = std::function<std::expected<PlatformKeyMap, SessionAuthError>(std::string_view)>;

// The usable keys of a key-set document: entries of type "OKP" on curve "Ed25519" that carry `x`, a
// later entry replacing an earlier one of the same key id. Fails with kind Internal when the document
// is not a key set or a used `x` is not unpadded base64url. Key lengths are not checked here.
std::expected<PlatformKeyMap, SessionAuthError> parse_platform_jwks(std::string_view document);

class PlatformKeySet {
 public:
  PlatformKeySet(std::string url, std::shared_ptr<const client_core::HttpClient> client,
                 std::shared_ptr<runtime::Clock> clock, PlatformJwksParser parser = parse_platform_jwks);
  PlatformKeySet(const PlatformKeySet&) = delete;
  PlatformKeySet& operator=(const PlatformKeySet&) = delete;

  const std::string& url() const { return url_; }

  // The key of that id in the cache, fresh or not.
  std::optional<PlatformKey> find_signing_key(std::string_view kid) const;

  // Fetches and parses the document and, when both succeed, replaces the cache in one step.
  boost::asio::awaitable<std::expected<void, SessionAuthError>> refresh_keys();

  // The key a grant names: from a fresh cache when it holds the id, else after a refresh (one at a
  // time; a lookup that waited while another lookup's refresh ran takes that refresh's outcome).
  // A fresh cache lacking the id is fetched again at most every kUnknownKeyRefreshInterval; a lookup
  // held back by that fails with kind Internal, so the viewer may try again.
  boost::asio::awaitable<std::expected<PlatformKey, SessionAuthError>> key_for_grant(std::string kid);

 private:
  struct KeyCache {
    PlatformKeyMap keys;
    std::optional<runtime::Clock::time_point> fetched_at;
  };
  // The refresh that ran last, kept by the lookups' turn.
  struct LastRefresh {
    std::uint64_t number = 0;
    runtime::Clock::time_point started_at;
    std::optional<SessionAuthError> failure;
  };

  bool is_fresh(const KeyCache& cache, runtime::Clock::time_point now) const;
  std::optional<PlatformKey> fresh_key(std::string_view kid, runtime::Clock::time_point now) const;
  std::expected<PlatformKey, SessionAuthError> key_after_refresh(std::string_view kid) const;

  const std::string url_;
  const std::shared_ptr<const client_core::HttpClient> client_;
  const std::shared_ptr<runtime::Clock> clock_;
  const PlatformJwksParser parser_;

  // Held only to test freshness, copy a key out or swap the cache: never across a wait.
  mutable std::shared_mutex cache_mutex_;
  KeyCache cache_;

  // Refreshes that ran to an outcome (not abandoned); only changed under `refresh_turn_`.
  std::atomic<std::uint64_t> refreshes_done_{0};
  runtime::AsyncMutex<std::optional<LastRefresh>> refresh_turn_;
};

}  // namespace velkor::server
