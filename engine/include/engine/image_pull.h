// The engine's image pull: one POST /images/create, optionally with registry credentials, whose
// progress stream is handed on piece by piece as it arrives. Reading the progress messages and
// classifying failures is the caller's; this is only the request, its stream and its silence limit.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/docker_client.h"
#include "runtime/clock.h"

namespace velkor::engine {

// A pull whose stream (or whose answer head) stays silent this long has stalled somewhere between the
// engine and the registry; it fails rather than holding a start for good.
inline constexpr std::chrono::seconds kPullSilenceLimit{120};

struct RegistryCredentials {
  std::string registry;  // the registry host the token is good for
  std::string token;     // handed to the registry on its bearer challenge
};

// The `X-Registry-Auth` value for a registry token: the compact JSON {"username":null,"password":null,
// "auth":null,"email":null,"serveraddress":REGISTRY,"identitytoken":null,"registrytoken":TOKEN} in
// URL-safe base64 with "=" padding, the form the engine decodes (it drops credentials it cannot decode).
std::string registry_auth_header(std::string_view registry, std::string_view token);

// The query of the pull: "fromImage" = the reference, unchanged, and "platform" = "". A reference
// naming neither a tag nor a digest also gets "tag" = "latest": without it the engine pulls every tag
// of the repository.
DockerQuery pull_query(std::string_view reference);

enum class PullFlow {
  kContinue,
  kStop,  // the caller has what it needs (an error inside the stream): the rest is dropped unread
};

struct PullRequest {
  std::string reference;
  std::optional<RegistryCredentials> credentials;
  // Each piece of the progress stream in order, on the HTTP engine's strand: keep it short, never block.
  std::function<PullFlow(std::string_view bytes)> on_progress;
  // Measures the silence (the system clock when none); must outlive the pull.
  runtime::Clock* clock = nullptr;
  runtime::Clock::duration silence_limit = kPullSilenceLimit;
};

// Sends the pull and reads its stream to the end. Success: the stream ended, or `on_progress` stopped
// it. Failure: the engine's error answer before the stream (its status and message), or status 0 with
// the client's text for a broken transfer or a silence of `silence_limit`. Never retries; cancelling
// the awaiting task abandons the transfer.
boost::asio::awaitable<std::expected<void, DockerError>> pull_image(DockerClient& client,
                                                                    PullRequest request);

}  // namespace velkor::engine
