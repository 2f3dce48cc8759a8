// Where the Docker engine answers, as the Docker client's own environment names it: DOCKER_HOST,
// DOCKER_TLS_VERIFY and the certificate directory (DOCKER_CERT_PATH, else DOCKER_CONFIG, else
// $HOME/.docker). Kept apart from the client so the executor's settings can name it cheaply.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::engine {

inline constexpr std::string_view kDockerHostVariable = "DOCKER_HOST";
inline constexpr std::string_view kDockerTlsVerifyVariable = "DOCKER_TLS_VERIFY";
inline constexpr std::string_view kDockerCertPathVariable = "DOCKER_CERT_PATH";
inline constexpr std::string_view kDockerConfigVariable = "DOCKER_CONFIG";

// The local engine's socket on Linux, used when DOCKER_HOST is unset.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct DockerEndpoint {
  enum class Transport { kUnix, kPlain, kTls };
  Transport transport = Transport::kUnix;
  std::string socket_path;  // kUnix
  std::string authority;    // "host:port" ("[v6]:port"), kPlain and kTls
  // kTls: the Docker client's standard files "ca.pem", "cert.pem" and "key.pem" of the certificate
  // directory; the client checks that each is a readable file when it is made.
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  bool operator==(const DockerEndpoint&) const = default;
};

// The environment that chooses the endpoint, as read.
struct DockerEndpointSettings {
  std::optional<std::string> docker_host;
  bool tls_verify = false;  // DOCKER_TLS_VERIFY set, to any value
  std::optional<std::string> cert_path;
  std::optional<std::string> docker_config;
  std::optional<std::string> home;
  bool operator==(const DockerEndpointSettings&) const = default;
};

DockerEndpointSettings read_docker_endpoint_settings();

// An address that is malformed or of another scheme (the detail is the whole sentence, "malformed
// Docker endpoint `...`"), or TLS without any certificate directory.
enum class DockerEndpointErrorKind { kUnusableAddress, kNoTlsDirectory };
std::string_view kind_text(DockerEndpointErrorKind kind);
using DockerEndpointError = common::Error<DockerEndpointErrorKind>;

// "unix://PATH" (an absolute path); "tcp://HOST[:PORT]" and "http://HOST[:PORT]" over plain HTTP unless
// TLS verification is asked for; "https://HOST[:PORT]" always over TLS. A missing port is 2375, or 2376
// over TLS. Any other scheme (the named pipe's "npipe://" included), a malformed address, or TLS
// without any certificate directory is an error text.
std::expected<DockerEndpoint, DockerEndpointError> resolve_docker_endpoint(
    const DockerEndpointSettings& settings);

// resolve_docker_endpoint(read_docker_endpoint_settings()).
std::expected<DockerEndpoint, DockerEndpointError> docker_endpoint_from_environment();

}  // namespace velkor::engine
