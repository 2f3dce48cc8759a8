#include <fstream>

#include <gtest/gtest.h>

#include "engine/docker_client.h"
#include "run_on.h"
#include "testing/scratch_dir.h"

namespace velkor::engine {
namespace {

using Transport = DockerEndpoint::Transport;

TEST(DockerEndpoint, ParsesEachSchemeAndRefusesOthers) {
  testing::ScratchDir certs("docker-certs");
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(certs.path() / name) << "x";
  struct Case {
    const char* host;
    bool tls_verify;
    std::optional<Transport> transport;  // none: refused
    const char* where;
  };
  const Case cases[] = {
      {"unix:///var/run/docker.sock", false, Transport::kUnix, "/var/run/docker.sock"},
      {"unix://relative.sock", false, std::nullopt, ""},
      {"tcp://10.0.0.1:2375", false, Transport::kPlain, "10.0.0.1:2375"},
      {"http://engine:2375/", false, Transport::kPlain, "engine:2375"},
      {"tcp://engine:2376", true, Transport::kTls, "engine:2376"},
      {"https://engine:2376", false, Transport::kTls, "engine:2376"},
      {"tcp://user@engine:2375", false, std::nullopt, ""},
      {"tcp://", false, std::nullopt, ""},
      {"npipe:////./pipe/docker_engine", false, std::nullopt, ""},
      {"ssh://engine", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto endpoint = parse_docker_host(c.host, c.tls_verify, certs.path());
    ASSERT_EQ(endpoint.has_value(), c.transport.has_value()) << (endpoint ? "" : endpoint.error());
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->transport, *c.transport);
    EXPECT_EQ(c.transport == Transport::kUnix ? endpoint->socket_path : endpoint->authority, c.where);
    if (c.transport == Transport::kTls) EXPECT_EQ(endpoint->key_file, certs.path() / "key.pem");
  }
}

TEST(DockerEndpoint, TlsNeedsEveryFile) {
  testing::ScratchDir certs("docker-certs");
  std::ofstream(certs.path() / "ca.pem") << "x";
  std::ofstream(certs.path() / "cert.pem") << "x";
  auto endpoint = parse_docker_host("https://engine:2376", false, certs.path());
  ASSERT_FALSE(endpoint);
  EXPECT_NE(endpoint.error().find("key.pem"), std::string::npos);
}

TEST(DockerPaths, EncodeEverySegmentAndQueryValue) {
  EXPECT_EQ(docker_path({"networks", "velkor-inst-1", "connect"}, {}), "/networks/velkor-inst-1/connect");
  EXPECT_EQ(docker_path({"networks", "../containers/x"}, {}), "/networks/..%2Fcontainers%2Fx");
  EXPECT_EQ(docker_path({"containers", "json"}, {{"all", "true"}, {"filters", R"({"label":["a=b c"]})"}}),
            "/containers/json?all=true&filters=%7B%22label%22%3A%5B%22a%3Db%20c%22%5D%7D");
  EXPECT_EQ(docker_path({"containers", "c", "archive"}, {{"path", "/etc/velkor"}, {"x&y", "1?"}}),
            "/containers/c/archive?path=%2Fetc%2Fvelkor&x%26y=1%3F");
}

TEST(DockerApiVersion, SpeaksTheBaseOrTheEnginesHigherMinimum) {
  EXPECT_EQ(choose_api_version(std::nullopt), "1.41");
  EXPECT_EQ(choose_api_version("1.12"), "1.41");
  EXPECT_EQ(choose_api_version("1.41"), "1.41");
  EXPECT_EQ(choose_api_version("1.44"), "1.44");
  EXPECT_EQ(choose_api_version("2.0"), "2.0");
  EXPECT_EQ(choose_api_version("1.9"), "1.41");
  EXPECT_EQ(choose_api_version("one"), std::nullopt);
  EXPECT_EQ(choose_api_version("1."), std::nullopt);
}

TEST(DockerClientErrors, NoEngineIsAnErrorWithoutStatus) {
  testing::ScratchDir dir("docker-none");
  DockerEndpoint endpoint;
  endpoint.socket_path = (dir.path() / "absent.sock").string();
  auto client = DockerClient::create(endpoint);
  ASSERT_TRUE(client);
  runtime::Runtime rt(1);
  auto answer = test::run_on(rt, (*client)->send(DockerRequest{.path = {"info"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_TRUE(answer.error().text().starts_with("cannot reach the Docker engine: ")) << answer.error().text();
  EXPECT_EQ((*client)->api_version(), std::nullopt);
}

}  // namespace
}  // namespace velkor::engine
