/*
 * Turns the Docker environment settings into an endpoint: a Unix socket, a plain address, or a TLS
 * address with its three file paths. Reading the environment is kept apart from resolving, so the
 * rules can run on a settings value alone. The scheme picks the transport first, the transport
 * picks the default port, and a TLS address then needs a directory. Nothing is opened or connected
 * here, so success only means that the text was usable.
 */
#include "engine/docker_endpoint.h"

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"

namespace velkor::engine {
namespace {

constexpr std::uint16_t kDockerPlainPort = 2375;
constexpr std::uint16_t kDockerTlsPort = 2376;

// "host" or "host:port" ("[v6]:port" for IPv6); the port defaults to `default_port`.
std::expected<std::string, std::string> host_and_port(std::string_view rest, std::uint16_t default_port,
                                                      std::string_view docker_host) {
  const auto malformed = [&] {
    return std::unexpected(fmt::format("malformed Docker endpoint `{}`", docker_host));
  };
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The empty check has to come before `rest.front()` below, which is undefined on an empty view.
  // Since one trailing slash is already gone, a slash found here means a path or a second slash.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return malformed();
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return malformed();
    // The brackets stay in the host: `[::1]:2376` splits into `[::1]` and `2376`.
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return malformed();
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // A colon left in the host means IPv6 without brackets: `::1` splits into `:` and `1` and is
    // refused.
    if (host.find(':') != std::string_view::npos) return malformed();
  }
  if (host.empty()) return malformed();
  std::uint16_t number = default_port;
  if (port) {
    const auto parsed = common::parse_decimal<std::uint16_t>(*port);
    // The 16-bit type refuses 70000; zero parses, so it needs its own check.
    if (!parsed || *parsed == 0) return malformed();
    number = *parsed;
  }
  return fmt::format("{}:{}", host, number);
}

}  // namespace

DockerEndpointSettings read_docker_endpoint_settings() {
  DockerEndpointSettings settings;
  settings.docker_host = common::env_text(kDockerHostVariable);
  // Presence alone counts, so a value of `0` turns TLS on just as `1` does.
  settings.tls_verify = common::env_text(kDockerTlsVerifyVariable).has_value();
  settings.cert_path = common::env_text(kDockerCertPathVariable);
  settings.docker_config = common::env_text(kDockerConfigVariable);
  settings.home = common::env_text("HOME");
  return settings;
}

std::string_view kind_text(DockerEndpointErrorKind kind) {
  if (kind == DockerEndpointErrorKind::kNoTlsDirectory)
    return "no directory holds the Docker TLS files: DOCKER_CERT_PATH, DOCKER_CONFIG and HOME are unset";
  return "";
}

std::expected<DockerEndpoint, DockerEndpointError> resolve_docker_endpoint(
    const DockerEndpointSettings& settings) {
  // `text` and `rest` are views into this string, so it has to live until the address is built.
  const std::string host = settings.docker_host.value_or(std::string(kDefaultDockerHost));
  const std::string_view text = host;
  if (text.starts_with("unix://")) {
    const std::string_view path = text.substr(7);
    if (!path.starts_with('/') || path.size() < 2) {
      return common::fail(DockerEndpointErrorKind::kUnusableAddress,
                          fmt::format("malformed Docker endpoint `{}`", text));
    }
    DockerEndpoint endpoint;
    endpoint.socket_path = std::string(path);
    return endpoint;
  }
  bool tls = false;
  std::string_view rest;
  if (text.starts_with("tcp://") || text.starts_with("http://")) {
    tls = settings.tls_verify;
    rest = text.substr(text.find("://") + 3);
  } else if (text.starts_with("https://")) {
    tls = true;
    rest = text.substr(8);
  } else {
    return common::fail(
        DockerEndpointErrorKind::kUnusableAddress,
        fmt::format("unsupported Docker endpoint `{}`; expected unix://, tcp://, http:// or https://", text));
  }
  auto address = host_and_port(rest, tls ? kDockerTlsPort : kDockerPlainPort, text);
  if (!address) return common::fail(DockerEndpointErrorKind::kUnusableAddress, std::move(address.error()));
  DockerEndpoint endpoint;
  endpoint.authority = std::move(*address);
  if (!tls) {
    endpoint.transport = DockerEndpoint::Transport::kPlain;
    return endpoint;
  }
  std::filesystem::path dir;
  // The first non-empty setting wins, with no fallback if its files are absent. HOME alone gets
  // `.docker` appended: `/h` gives `/h/.docker/ca.pem`.
  if (settings.cert_path && !settings.cert_path->empty()) {
    dir = *settings.cert_path;
  } else if (settings.docker_config && !settings.docker_config->empty()) {
    dir = *settings.docker_config;
  } else if (settings.home && !settings.home->empty()) {
    dir = std::filesystem::path(*settings.home) / ".docker";
  } else {
    return common::fail(DockerEndpointErrorKind::kNoTlsDirectory);
  }
  endpoint.transport = DockerEndpoint::Transport::kTls;
  endpoint.ca_file = dir / "ca.pem";
  endpoint.cert_file = dir / "cert.pem";
  endpoint.key_file = dir / "key.pem";
  return endpoint;
}

std::expected<DockerEndpoint, DockerEndpointError> docker_endpoint_from_environment() {
  return resolve_docker_endpoint(read_docker_endpoint_settings());
}

}  // namespace velkor::engine
