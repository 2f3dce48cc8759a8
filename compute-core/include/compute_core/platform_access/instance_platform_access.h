// What a container start may need from the platform: a short-lived credential for the platform's own
// registry, and the create-time exchange (a bootstrap grant and the environment the platform wants the
// new container to have). The daemon lends the container executor one InstancePlatformAccess per start
// of an Instance; the executor asks through it and a failure ends that start. Tokens, grants and
// environment values are handed over as they come: nothing here stores or logs them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "client_core/api_origin.h"
#include "common/error.h"

namespace velkor::compute_core {

// The registry credential for one pull.
struct RegistryPullToken {
  std::string token;
  std::int64_t expires_at_unix_ms = 0;
  std::string registry;
  std::string repository;

  bool operator==(const RegistryPullToken&) const = default;
};

// The create-time exchange; each map is ordered by key.
struct CreateExchange {
  std::optional<std::string> grant_token;
  std::map<std::string, std::string> platform_env;
  std::map<std::string, std::string> launch_env;
  std::map<std::string, std::string> secret_env;

  bool operator==(const CreateExchange&) const = default;
};

// The runtime report's reason for a start that failed here ("unauthorized", "connection_unavailable").
enum class StartFailureReason { kUnauthorized, kConnectionUnavailable };

// Why a start failed: one sentence with the underlying error's text, and the reason the runtime report
// gives (none when no reason applies).
struct StartFailure {
  std::string detail;
  std::optional<StartFailureReason> reason;

  bool operator==(const StartFailure&) const = default;
};

// The platform access for one start of one Instance. The calls copy what they need, so the handle may
// go away while one is awaited.
struct InstancePlatformAccess {
  client_core::ApiClient api;                   // the daemon's client
  std::optional<std::string> api_access_token;  // the bearer of both calls; none sends no Authorization
  std::string instance_id;                      // the entry's `instanceId`
  std::optional<std::string> oci_reference;     // the entry's `workload.ociReference`; none without one
  std::optional<std::string> registry_host;     // the contract's `registryHost`

  // Nothing when the image is not on the platform's registry (no workload, no registry host, or a
  // reference whose part before its first "/" is not exactly the registry host), without a request;
  // else POST "/api/compute/instances/{id}/registry-pull-token". A 4xx other than 429 fails with
  // reason `unauthorized` ("the pull token was refused: {}"); any other failure with none ("the pull
  // token request failed: {}"). Each failure logs WARN with {instance, error}.
  boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, StartFailure>>
  request_registry_pull_token() const;

  // POST "/api/compute/instances/{id}/bootstrap-grants". Failure: "the create exchange failed: {}", with
  // reason `connection_unavailable` for a 409 whose code is "connection_unavailable"; logs WARN
  // "create-time exchange request failed" {instance, error}.
  boost::asio::awaitable<std::expected<CreateExchange, StartFailure>> request_create_exchange() const;
};

// Answer decoders (unknown keys are skipped; a missing required key, a wrong type or an integer with a
// fraction or beyond 64 bits refuses the answer, the reader's message as the detail).
enum class InstanceAnswerErrorKind { kMalformed };
std::string_view kind_text(InstanceAnswerErrorKind kind);
using InstanceAnswerError = common::Error<InstanceAnswerErrorKind>;

std::expected<RegistryPullToken, InstanceAnswerError> decode_registry_pull_token(const nlohmann::json& json);
std::expected<CreateExchange, InstanceAnswerError> decode_create_exchange(const nlohmann::json& json);

// Whether `oci_reference` names an image of `registry_host`: its text before the first "/" equals the
// host byte for byte (letter case and port included).
bool is_on_registry(std::string_view oci_reference, std::string_view registry_host);

}  // namespace velkor::compute_core
