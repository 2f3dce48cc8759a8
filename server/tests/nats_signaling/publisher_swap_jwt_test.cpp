// The publisher swap as host access does it after a credential renewal, against nats-server in
// operator (JWT) mode: the endpoint first serves on one user's connection, then on the SIGNALING
// connection that the agent's own code makes from the platform's credentials for this machine's key.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "client_core/api_origin.h"
#include "common/base64.h"
#include "compute_core/signaling/signaling_connection.h"
#include "nats_signaling/endpoint_request_plane.h"
#include "runtime/blocking_pool.h"
#include "server/session/signaling_endpoint.h"
#include "testing/current_test.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/sim_platform.h"

namespace velkor::server {
namespace {

namespace et = endpoint_testing;
namespace rt = request_testing;

constexpr std::string_view kSwapComputeId = "compute-1";
constexpr std::string_view kSwapInstanceId = "instance-1";
const std::string kSwapApiToken = "api-token-swap";
constexpr auto kSwapWait = std::chrono::seconds(30);

compute_core::NatsNonceSigner swap_nonce_signer(const common::NKeyPair& key) {
  return [key](std::string_view nonce) -> std::expected<std::string, compute_core::NatsError> {
    auto signature = key.sign(common::as_bytes(nonce));
    if (!signature)
      return common::fail(compute_core::NatsErrorKind::kSigningFailed, signature.error().message());
    return common::encode_base64url(*signature);
  };
}

boost::asio::awaitable<std::expected<SharedNatsConnection, std::string>> renewed_signaling_connection(
    client_core::ApiClient api, common::NKeyPair machine_key, runtime::BlockingPool& pool) {
  compute_core::ApiTokenSource token = [] { return kSwapApiToken; };
  compute_core::NatsNonceSigner signer = swap_nonce_signer(machine_key);
  auto connection =
      co_await compute_core::connect_signaling(std::move(api), std::move(token), std::move(signer), pool);
  if (!connection) co_return std::unexpected(connection.error().text());
  co_return connection->client.shared_native();
}

// Messages a connection has received so far.
std::uint64_t messages_received(natsConnection* connection) {
  natsStatistics* stats = nullptr;
  EXPECT_EQ(natsStatistics_Create(&stats), NATS_OK);
  std::uint64_t in_messages = 0;
  EXPECT_EQ(natsConnection_GetStats(connection, stats), NATS_OK);
  EXPECT_EQ(natsStatistics_GetCounts(stats, &in_messages, nullptr, nullptr, nullptr, nullptr), NATS_OK);
  natsStatistics_Destroy(stats);
  return in_messages;
}

std::vector<std::uint8_t> swap_delete_request(const std::string& session_id) {
  session::v1::SessionDeleteRequest request;
  request.set_session_id(session_id);
  return proto::encode(request);
}

// A session delete on this desktop's subject is answered (the handler's subscription reached the
// server); asked until it is.
bool delete_served(natsConnection* viewer) {
  const std::string subject = "session.gone.delete." + subject_target(kSwapComputeId, kSwapInstanceId);
  const auto payload = swap_delete_request("gone");
  return testing::eventually([&] {
    natsMsg* reply = nullptr;
    const natsStatus asked = natsConnection_Request(&reply, viewer, subject.c_str(), payload.data(),
                                                    static_cast<int>(payload.size()), 200);
    natsMsg_Destroy(reply);
    return asked == NATS_OK;
  });
}

class PublisherSwapJwt : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto world = world_.start(
        {.routes = {testing::register_session_routes},
         .compute = testing::SimCompute{std::string(kSwapComputeId), "org-1", "ws-1",
                                        machine_key_.public_key(), "ses-1", "", 1, 0, kSwapApiToken},
         .keep_files_when = testing::current_test_failed});
    ASSERT_TRUE(world) << world.error();
  }

  // A connection of a fresh user of the served account.
  SharedNatsConnection user_connection() {
    auto user = nats_->new_user(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(user) << user.error();
    if (!user) return nullptr;
    auto connection = nats_->connect_client(*user);
    EXPECT_TRUE(connection) << natsStatus_GetText(connection.error()) << "\n" << nats_->log();
    return connection.value_or(nullptr);
  }

  // The simulated platform; its parts under the names the tests use.
  testing::PlatformWorld world_;
  std::unique_ptr<testing::NatsServer>& nats_ = world_.nats;
  std::unique_ptr<testing::PlatformSimulator>& sim_ = world_.sim;
  common::NKeyPair machine_key_ = *common::NKeyPair::create_user();
};

TEST_F(PublisherSwapJwt, HandlersServeOnTheRenewedSignalingConnectionAndLeaveTheOldOne) {
  common::LogCapture logs;
  rt::RequestRig requests;
  et::serve_request_plane_desktop(requests);
  runtime::Runtime runtime{2};
  runtime::BlockingPool pool{1};
  runtime::CancellationToken shutdown;
  // The handlers end on every way out of the test, a failed assertion's too.
  const std::shared_ptr<void> end_handlers(nullptr, [shutdown](void*) mutable { shutdown.cancel(); });
  const SharedNatsConnection first = user_connection();
  const SharedNatsConnection viewer = user_connection();
  ASSERT_TRUE(first && viewer);

  auto hub = std::make_shared<SessionHub>(SessionHubParts{
      .shutdown = shutdown,
      .capture = et::request_plane_capture_handles(requests),
      .request_plane = requests.context,
      .publisher = SignalingPublisher{first, subject_target(kSwapComputeId, kSwapInstanceId)},
      .clock = {},
  });
  SessionController controller(hub, {}, runtime.executor());
  const auto run = [&]<class T>(boost::asio::awaitable<T> task) {
    auto done = capture_test::start_on_strand(runtime.executor(), std::move(task));
    EXPECT_EQ(done.wait_for(kSwapWait), std::future_status::ready);
    return done.get();
  };

  spawn_signaling_handlers(controller);
  ASSERT_TRUE(delete_served(viewer.get()));
  et::wait_for_request_listener(logs, 1, first.get());
  rt::Requester requester(viewer);
  et::expect_act_served(requester, "request-reply.first-user");

  auto api = client_core::build_api_client(sim_->origin());
  ASSERT_TRUE(api) << api.error().text();
  const auto renewed = run(renewed_signaling_connection(*api, machine_key_, pool));
  ASSERT_TRUE(renewed) << renewed.error();
  run(swap_signaling_publisher(
      controller, SignalingPublisher{*renewed, subject_target(kSwapComputeId, kSwapInstanceId)}));
  EXPECT_EQ(hub->publisher_snapshot().client, *renewed);

  // The old connection stays open, but nothing of this desktop reaches it any more once the server has
  // read what the old group's subscriptions sent at their end.
  ASSERT_EQ(natsConnection_Flush(first.get()), NATS_OK);
  const std::uint64_t before = messages_received(first.get());
  ASSERT_TRUE(delete_served(viewer.get()));
  et::wait_for_request_listener(logs, 2, renewed->get());
  et::expect_screenshot_served(requester, "request-reply.renewed");
  et::expect_act_served(requester, "request-reply.renewed");
  ASSERT_EQ(natsConnection_Flush(first.get()), NATS_OK);
  EXPECT_EQ(messages_received(first.get()), before);
  EXPECT_FALSE(natsConnection_IsClosed(first.get()));

  std::optional<SignalingEndpoint> endpoint;
  {
    std::lock_guard lock(controller.endpoint()->mu);
    endpoint = std::exchange(controller.endpoint()->endpoint, std::nullopt);
  }
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->handlers.size(), 2u);
  run(stop_signaling_handlers(std::move(*endpoint)));
  EXPECT_FALSE(session_testing::log_has(logs, kNatsSignalingLogTarget, "signaling handler"));
}

}  // namespace
}  // namespace velkor::server
