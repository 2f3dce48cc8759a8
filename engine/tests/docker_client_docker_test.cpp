/*
 * Runs the Docker client against a live engine, covering version negotiation, error statuses, path
 * escaping and a paused event stream. The fixture builds a new client for each test from the
 * environment, and its `send` blocks the test thread while the request runs on the fixture's
 * runtime. Networks serve as the test objects, under fresh names so that runs sharing an engine do
 * not collide.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "engine/docker_client.h"
#include "run_on.h"
#include "testing/docker_engine.h"

namespace velkor::engine {
namespace {

namespace asio = boost::asio;

class DockerClientOnEngine : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running with a null client.
  void SetUp() override {
    ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
    auto endpoint = docker_endpoint_from_environment();
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    auto made = DockerClient::create(*endpoint);
    ASSERT_TRUE(made) << made.error().text();
    client = std::move(*made);
  }
  std::expected<DockerResponse, DockerError> send(DockerRequest request) {
    return test::run_on(rt, client->send(std::move(request)));
  }

  // Declared before the client, so the client is destroyed first, while the runtime still exists.
  runtime::Runtime rt{2};
  std::shared_ptr<DockerClient> client;
};

TEST_F(DockerClientOnEngine, AsksTheVersionOnceAndSpeaksIt) {
  auto first = send({.path = {"_ping"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "OK");
  EXPECT_EQ(client->api_version(), "1.41");
  EXPECT_EQ(client->requests_sent(), 2u);  // the version question, then the request
  // Only one more request goes out: the client remembers the version from the first call.
  ASSERT_TRUE(send({.path = {"_ping"}}));
  EXPECT_EQ(client->requests_sent(), 3u);
}

TEST_F(DockerClientOnEngine, ErrorsCarryTheStatusAndTheEnginesMessage) {
  const std::string name = "velkor-test-" + testing::fresh_test_id();
  auto missing = send({.path = {"networks", name}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().message.find(name), std::string::npos) << missing.error().message;
  EXPECT_EQ(missing.error().text(), "the engine answered 404: " + missing.error().message);

  const std::string body = nlohmann::json{{"Name", name}, {"CheckDuplicate", true}}.dump();
  ASSERT_TRUE(send({.method = "POST", .path = {"networks", "create"}, .body = body}));
  // The same body again: the name is now taken, so the engine must answer with a conflict.
  auto twice = send({.method = "POST", .path = {"networks", "create"}, .body = body});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().conflict()) << twice.error().text();
  EXPECT_FALSE(twice.error().not_found());
  EXPECT_TRUE(send({.method = "DELETE", .path = {"networks", name}}));

  // A name with slashes stays one segment: it reaches no other route (the engine refuses or
  // redirects it, and redirects are not followed).
  auto escaped = send({.path = {"networks", "../containers/json"}});
  ASSERT_FALSE(escaped);
  // A nonzero status shows that the engine itself answered; failures on the client's side carry 0.
  EXPECT_NE(escaped.error().status, 0) << escaped.error().text();
}

// The engine's message is kept whole, however long: its callers search it for the engine's phrases,
// which may come after a long name or path.
TEST_F(DockerClientOnEngine, LongEngineMessagesStayWhole) {
  const std::string name = "velkor-test-" + testing::fresh_test_id() + std::string(3000, 'x') + "-tail";
  auto missing = send({.path = {"networks", name}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_GT(missing.error().message.size(), name.size());
  EXPECT_NE(missing.error().message.find(name), std::string::npos) << missing.error().message.size();
}

TEST_F(DockerClientOnEngine, StreamsTheEventsWithBackPressure) {
  const std::string name = "velkor-test-" + testing::fresh_test_id();
  // The window is widened by a second on both sides because the timestamps are whole seconds. The
  // `until` bound also ends the stream, without which `send` would not return normally.
  const auto since = std::to_string(std::time(nullptr) - 1);
  ASSERT_TRUE(testing::docker_cli({"network", "create", name}).ok());
  ASSERT_TRUE(testing::docker_cli({"network", "rm", name}).ok());
  const auto until = std::to_string(std::time(nullptr) + 1);

  std::mutex mutex;
  std::string received;
  std::atomic<int> pieces{0};
  // Declared before it is assigned so that the receiver can capture it by reference and call
  // `resume()` on it.
  std::shared_ptr<client_core::HttpBodyStream> stream;
  stream = std::make_shared<client_core::HttpBodyStream>([&](std::string_view bytes) {
    // Pause after the first piece: the transfer must wait for resume() and lose nothing.
    if (pieces.fetch_add(1) == 0) {
      // Posted, since the receiver has not yet returned kPause at this point. This piece is not
      // appended, so it must be delivered again after the resume for the events to be complete.
      asio::post(rt.executor(), [&stream] { stream->resume(); });
      return client_core::HttpBodyFlow::kPause;
    }
    std::lock_guard lock(mutex);
    received.append(bytes);
    return client_core::HttpBodyFlow::kContinue;
  });
  const std::string filters = R"({"type":["network"],"network":[")" + name + R"("]})";
  auto answer = send({.path = {"events"},
                      .query = {{"since", since}, {"until", until}, {"filters", filters}},
                      .body_stream = stream});
  ASSERT_TRUE(answer) << answer.error().text();
  std::lock_guard lock(mutex);
  EXPECT_NE(received.find(R"("Action":"create")"), std::string::npos) << received;
  EXPECT_NE(received.find(R"("Action":"destroy")"), std::string::npos) << received;
}

}  // namespace
}  // namespace velkor::engine
