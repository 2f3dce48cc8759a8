/*
 * Checks endpoint resolution, request path encoding, API version choice and client errors without
 * a running engine. Settings are passed in as values, so the process environment has no influence,
 * and the client tests stop at a missing file or an absent socket. The small builders at the top
 * make the expected endpoints that the table compares with the resolved ones.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "engine/docker_client.h"
#include "run_on.h"
#include "testing/scratch_dir.h"

namespace velkor::engine {
namespace {

using Transport = DockerEndpoint::Transport;

// Leaves the transport at its default, as the resolver does for a socket.
DockerEndpoint unix_at(std::string path) {
  return {.socket_path = std::move(path)};
}
DockerEndpoint plain_at(std::string authority) {
  return {.transport = Transport::kPlain, .authority = std::move(authority)};
}
DockerEndpoint tls_at(std::string authority, const std::filesystem::path& dir) {
  return {.transport = Transport::kTls,
          .authority = std::move(authority),
          .ca_file = dir / "ca.pem",
          .cert_file = dir / "cert.pem",
          .key_file = dir / "key.pem"};
}

TEST(DockerEndpoint, EachSchemeAndItsRefusals) {
  // A case without an endpoint expects a refusal. Two cases set more than one directory to pin the
  // order: with `/c`, `/d` and `/h` all given, the files come from `/c`.
  const struct {
    std::string name;
    DockerEndpointSettings settings;
    std::optional<DockerEndpoint> endpoint;
  } cases[] = {
      {"default socket", {}, unix_at("/var/run/docker.sock")},
      {"own socket", {.docker_host = "unix:///tmp/d/docker.sock"}, unix_at("/tmp/d/docker.sock")},
      {"tcp plain", {.docker_host = "tcp://10.0.0.2:2375"}, plain_at("10.0.0.2:2375")},
      {"http without port", {.docker_host = "http://engine.lan"}, plain_at("engine.lan:2375")},
      {"tcp with verify, cert path first",
       {.docker_host = "tcp://[::1]:2376",
        .tls_verify = true,
        .cert_path = "/c",
        .docker_config = "/d",
        .home = "/h"},
       tls_at("[::1]:2376", "/c")},
      {"https uses DOCKER_CONFIG next",
       {.docker_host = "https://engine.lan", .docker_config = "/d", .home = "/h"},
       tls_at("engine.lan:2376", "/d")},
      {"then the home", {.docker_host = "https://e:1", .home = "/h"}, tls_at("e:1", "/h/.docker")},
      {"tls with no directory", {.docker_host = "https://e:1"}, std::nullopt},
      {"named pipe", {.docker_host = "npipe:////./pipe/docker_engine"}, std::nullopt},
      {"unknown scheme", {.docker_host = "ssh://me@host"}, std::nullopt},
      {"relative socket", {.docker_host = "unix://docker.sock"}, std::nullopt},
      {"empty host", {.docker_host = "tcp://:2375"}, std::nullopt},
      {"bad port", {.docker_host = "tcp://host:70000"}, std::nullopt},
      {"path after host", {.docker_host = "tcp://host:2375/x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endpoint = resolve_docker_endpoint(c.settings);
    if (c.endpoint) {
      // ASSERT stops the test here before an empty result is dereferenced.
      ASSERT_TRUE(endpoint) << endpoint.error().text();
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      EXPECT_FALSE(endpoint);
    }
  }
  EXPECT_EQ(
      resolve_docker_endpoint({.docker_host = "npipe:////./pipe/docker_engine"}).error().text(),
      "unsupported Docker endpoint `npipe:////./pipe/docker_engine`; expected unix://, tcp://, http:// or "
      "https://");
}

TEST(DockerEndpoint, TlsClientNeedsEveryFile) {
  testing::ScratchDir certs("docker-certs");
  // Each temporary stream closes at the end of its statement, so both files are on disk before the
  // client looks. The key file is left out, and the error must name it.
  std::ofstream(certs.path() / "ca.pem") << "x";
  std::ofstream(certs.path() / "cert.pem") << "x";
  auto client = DockerClient::create(tls_at("engine:2376", certs.path()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().status, 0);
  EXPECT_NE(client.error().text().find("key.pem"), std::string::npos) << client.error().text();
}

TEST(DockerPaths, EncodeEverySegmentAndQueryValue) {
  EXPECT_EQ(docker_path({"networks", "velkor-inst-1", "connect"}, {}), "/networks/velkor-inst-1/connect");
  // The slash is encoded and the dots are not, so the text stays one segment.
  EXPECT_EQ(docker_path({"networks", "../containers/x"}, {}), "/networks/..%2Fcontainers%2Fx");
  EXPECT_EQ(docker_path({"containers", "json"}, {{"all", "true"}, {"filters", R"({"label":["a=b c"]})"}}),
            "/containers/json?all=true&filters=%7B%22label%22%3A%5B%22a%3Db%20c%22%5D%7D");
  // Keys are encoded as well as values: an `&` left raw in `x&y` would split it into two
  // parameters.
  EXPECT_EQ(docker_path({"containers", "c", "archive"}, {{"path", "/etc/velkor"}, {"x&y", "1?"}}),
            "/containers/c/archive?path=%2Fetc%2Fvelkor&x%26y=1%3F");
}

TEST(DockerApiVersion, SpeaksTheBaseOrTheEnginesHigherMinimum) {
  EXPECT_EQ(choose_api_version(std::nullopt), "1.41");
  EXPECT_EQ(choose_api_version("1.12"), "1.41");
  EXPECT_EQ(choose_api_version("1.41"), "1.41");
  EXPECT_EQ(choose_api_version("1.44"), "1.44");
  EXPECT_EQ(choose_api_version("2.0"), "2.0");
  // Parts compare as numbers: 9 is below 41, though 1.9 would be the greater as a decimal.
  EXPECT_EQ(choose_api_version("1.9"), "1.41");
  // Text that is not two numbers gives no version instead of falling back to the base.
  EXPECT_EQ(choose_api_version("one"), std::nullopt);
  EXPECT_EQ(choose_api_version("1."), std::nullopt);
}

TEST(DockerClientErrors, NoEngineIsAnErrorWithoutStatus) {
  testing::ScratchDir dir("docker-none");
  DockerEndpoint endpoint;
  endpoint.socket_path = (dir.path() / "absent.sock").string();
  // Creating the client succeeds without a socket; the failure appears only when a request is
  // sent.
  auto client = DockerClient::create(endpoint);
  ASSERT_TRUE(client);
  runtime::Runtime rt(1);
  auto answer = test::run_on(rt, (*client)->send(DockerRequest{.path = {"info"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_TRUE(answer.error().text().starts_with("cannot reach the Docker engine: ")) << answer.error().text();
  // The version question never got an answer, so nothing is remembered.
  EXPECT_EQ((*client)->api_version(), std::nullopt);
}

}  // namespace
}  // namespace velkor::engine
