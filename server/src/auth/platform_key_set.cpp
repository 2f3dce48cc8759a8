/*
 * Fetches, parses and caches the platform's public keys and answers lookups by key id.
 * key_for_grant looks in the fresh cache, then waits for its turn on `refresh_turn_` and either
 * takes the outcome of a refresh that ended meanwhile or runs refresh_keys itself. `cache_mutex_`
 * guards the keys together with their fetch time for brief reads and the swap, while
 * `refresh_turn_` is held across the network wait. A failed refresh leaves the cache as it was.
 */
#include "auth/platform_key_set.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/crypto.h"
#include "common/json.h"
#include "common/utf8.h"

namespace velkor::server {

namespace {

SessionAuthError internal(std::string text) {
  return {SessionAuthError::Kind::Internal, std::move(text)};
}

SessionAuthError parse_failed(std::string_view description) {
  return internal(fmt::format("{} parse failed: {}", kPlatformJwksLabel, description));
}

SessionAuthError fetch_failed(std::string_view description) {
  return internal(fmt::format("{} fetch failed: {}", kPlatformJwksLabel, description));
}

// The body as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view body) {
  if (common::is_valid_utf8(body)) return std::string(body);
  std::string text;
  for (const char32_t c : common::decode_utf8_lossy(body)) common::append_utf8(text, c);
  return text;
}

// One entry as text, before `x` is decoded; `crv` and `x` are optional since entries of other key
// types may lack them.
struct JwkEntry {
  std::string kid;
  std::string kty;
  std::optional<std::string> crv;
  std::optional<std::string> x;
};

std::expected<JwkEntry, std::string> read_jwk(const nlohmann::json& entry) {
  if (auto object = common::expect_json_object(entry); !object) return std::unexpected(object.error().text());
  auto kid = common::required_field<std::string>(entry, "kid");
  if (!kid) return std::unexpected(kid.error().text());
  auto kty = common::required_field<std::string>(entry, "kty");
  if (!kty) return std::unexpected(kty.error().text());
  auto crv = common::optional_field<std::string>(entry, "crv");
  if (!crv) return std::unexpected(crv.error().text());
  auto x = common::optional_field<std::string>(entry, "x");
  if (!x) return std::unexpected(x.error().text());
  return JwkEntry{std::move(*kid), std::move(*kty), std::move(*crv), std::move(*x)};
}

}  // namespace

// Wiping comes first because plain assignment could free or shrink the old storage with key bytes
// still in it. The self test keeps the wipe from erasing the source.
PlatformKey& PlatformKey::operator=(const PlatformKey& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

PlatformKey& PlatformKey::operator=(PlatformKey&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// Zeroing must precede clear(), after which the size is 0 and nothing would be left to overwrite.
void PlatformKey::wipe() noexcept {
  common::secure_zero(bytes_);
  bytes_.clear();
}

std::expected<PlatformKeyMap, SessionAuthError> parse_platform_jwks(std::string_view document) {
  auto json = common::parse_json_strict(document, document.size());
  if (!json) return std::unexpected(parse_failed(json.error().to_string()));
  if (auto object = common::expect_json_object(*json); !object)
    return std::unexpected(parse_failed(object.error().text()));
  auto keys = common::json_detail::find_member(*json, "keys");
  if (!*keys) return std::unexpected(parse_failed(common::json_detail::missing_field("keys").text()));
  if (!(*keys)->is_array()) {
    return std::unexpected(
        parse_failed(fmt::format("invalid type: {}, expected a sequence", common::json_type_name(**keys))));
  }

  // Every entry is read before any is used: one malformed entry makes the whole document unreadable.
  std::vector<JwkEntry> entries;
  for (std::size_t i = 0; i < (*keys)->size(); ++i) {
    auto entry = read_jwk((**keys)[i]);
    if (!entry) return std::unexpected(parse_failed(fmt::format("keys[{}]: {}", i, entry.error())));
    entries.push_back(std::move(*entry));
  }
  PlatformKeyMap map;
  for (JwkEntry& entry : entries) {
    // Entries of other kinds are skipped without an error, and an absent `crv` compares unequal
    // and is skipped too. The map may therefore end up empty, which still counts as success.
    if (entry.kty != "OKP" || entry.crv != "Ed25519" || !entry.x) continue;
    auto bytes = common::decode_base64url(*entry.x);
    if (!bytes) {
      return std::unexpected(
          internal(fmt::format("invalid Ed25519 platform key: {}", common::to_string(bytes.error()))));
    }
    map.insert_or_assign(std::move(entry.kid), PlatformKey(std::move(*bytes)));
  }
  return map;
}

PlatformKeySet::PlatformKeySet(std::string url, std::shared_ptr<const client_core::HttpClient> client,
                               std::shared_ptr<runtime::Clock> clock, PlatformJwksParser parser)
    : url_(std::move(url)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      parser_(std::move(parser)) {}

// Returns a copy, as a reference into the map could dangle once the lock is released and a refresh
// swaps the cache.
std::optional<PlatformKey> PlatformKeySet::find_signing_key(std::string_view kid) const {
  std::shared_lock lock(cache_mutex_);
  const auto found = cache_.keys.find(kid);
  if (found == cache_.keys.end()) return std::nullopt;
  return found->second;
}

// The caller holds `cache_mutex_` when passing the shared cache. A cache never filled is not
// fresh, and one aged exactly kPlatformKeyCacheLifetime is stale.
bool PlatformKeySet::is_fresh(const KeyCache& cache, runtime::Clock::time_point now) const {
  if (!cache.fetched_at) return false;
  // A clock that reads earlier than the fetch cannot say how old the cache is: it counts as fresh.
  return now < *cache.fetched_at || now - *cache.fetched_at < kPlatformKeyCacheLifetime;
}

// Freshness and key are read under one lock, so no swap can fall between them. An empty result
// means either stale or lacking the id; key_for_grant tests freshness again to tell them apart.
std::optional<PlatformKey> PlatformKeySet::fresh_key(std::string_view kid,
                                                     runtime::Clock::time_point now) const {
  std::shared_lock lock(cache_mutex_);
  if (!is_fresh(cache_, now)) return std::nullopt;
  const auto found = cache_.keys.find(kid);
  if (found == cache_.keys.end()) return std::nullopt;
  return found->second;
}

// Called after a successful refresh, so the cache is searched whatever its age. An id still
// missing counts against the grant, hence InvalidCredentials and not Internal.
std::expected<PlatformKey, SessionAuthError> PlatformKeySet::key_after_refresh(std::string_view kid) const {
  if (auto key = find_signing_key(kid)) return std::move(*key);
  return std::unexpected(
      SessionAuthError{SessionAuthError::Kind::InvalidCredentials,
                       fmt::format("signing key '{}' not found in {}", kid, kPlatformJwksLabel)});
}

boost::asio::awaitable<std::expected<void, SessionAuthError>> PlatformKeySet::refresh_keys() {
  client_core::HttpRequest request;
  request.method = "GET";
  request.url = url_;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(fetch_failed(response.error().text()));
  switch (response->body_state) {
    case client_core::HttpResponse::Body::kComplete:
      break;
    case client_core::HttpResponse::Body::kTooLarge:
      co_return std::unexpected(
          fetch_failed(fmt::format("answer body exceeds {} bytes", client_->options().max_body_bytes)));
    case client_core::HttpResponse::Body::kFailed:
      co_return std::unexpected(fetch_failed(response->body_error));
  }
  // The status is not looked at: whatever answer carries a key set is used.
  auto keys = parser_(lossy_text(response->body));
  if (!keys) co_return std::unexpected(std::move(keys.error()));

  // The cache's age counts from the end of the fetch, whereas `started_at` in LastRefresh is taken
  // before it.
  KeyCache fresh{std::move(*keys), clock_->now()};
  {
    std::unique_lock lock(cache_mutex_);
    std::swap(cache_, fresh);
  }
  // `fresh` now holds the old keys, wiped as they go.
  co_return std::expected<void, SessionAuthError>{};
}

boost::asio::awaitable<std::expected<PlatformKey, SessionAuthError>> PlatformKeySet::key_for_grant(
    std::string kid) {
  // Read before the cache, so that a refresh ending after this line has a higher number. With 4
  // done, `seen` is 4 and refresh 5 answers this lookup; read after a cache miss, it could already
  // be 5 and that outcome would not be shared.
  const std::uint64_t seen = refreshes_done_.load();
  if (auto key = fresh_key(kid, clock_->now())) co_return std::move(*key);

  // Held until this coroutine ends, fetch included, which keeps these refreshes one at a time.
  auto turn = co_await refresh_turn_.lock();
  // A refresh that ended while this lookup waited answers for it as well.
  if (*turn && (*turn)->number > seen) {
    if ((*turn)->failure) co_return std::unexpected(*(*turn)->failure);
    co_return key_after_refresh(kid);
  }
  // Taken after the wait for the turn, which may have lasted a whole fetch.
  const auto now = clock_->now();
  bool fresh = false;
  {
    std::shared_lock lock(cache_mutex_);
    fresh = is_fresh(cache_, now);
  }
  // A stale cache goes straight on to a fetch. With a fresh one, the last refresh, failed or not,
  // holds back the next: given an interval of 30 s, one started at 100 does so until 130. The `now
  // >=` test lets a lookup fetch when the clock was set back, where the negative age would
  // otherwise hold it.
  if (fresh && *turn && now >= (*turn)->started_at &&
      now - (*turn)->started_at < kUnknownKeyRefreshInterval) {
    co_return std::unexpected(fetch_failed(
        fmt::format("a key id the fresh set lacks is looked up at most every {} s; try again later",
                    std::chrono::duration_cast<std::chrono::seconds>(kUnknownKeyRefreshInterval).count())));
  }

  auto refreshed = co_await refresh_keys();
  // An abandoned lookup leaves no outcome behind: the transfer was its own to end, not the platform's.
  const auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
  // Returning before the count leaves `*turn` as it was, so the next waiting lookup does not
  // inherit this cancellation.
  if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::unexpected(fetch_failed("lookup abandoned"));
  }
  LastRefresh last{++refreshes_done_, now, std::nullopt};
  // Copied, because the error itself is moved out to this caller below.
  if (!refreshed) last.failure = refreshed.error();
  *turn = std::move(last);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return key_after_refresh(kid);
}

}  // namespace velkor::server
