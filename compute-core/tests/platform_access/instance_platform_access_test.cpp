// The platform access of a container start against the platform simulator: when a pull token is
// asked for at all, what each request carries, and how every failure becomes a start failure.
#include "compute_core/platform_access/instance_platform_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "compute_core/executor/create_context.h"
#include "contract_sync/reconcile.h"
#include "runtime/runtime.h"
#include "testing/platform_fault_texts.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::SimAnswer;
using testing::SimResponse;
using ::testing::StartsWith;

// The host includes its port because the two are compared as one piece of text:
// "registry.velkor.test" alone does not match it in the table of the first test.
constexpr std::string_view kRegistry = "registry.velkor.test:5000";
const std::string kPullRoute = "/api/compute/instances/{id}/registry-pull-token";
const std::string kExchangeRoute = "/api/compute/instances/{id}/bootstrap-grants";
// The part before the first slash is the registry host; "org-1/desk" after it is the repository
// named in the grant of inst-1, and the tag 2.4 appears in neither the grant nor the expected
// token.
const std::string kImage = "registry.velkor.test:5000/org-1/desk:2.4";

// Each test gets its own simulator, state and runtime, so scripted answers and recorded requests
// do not carry over. access_ acts as cmp-1 for inst-1; tests that vary a field mostly do so on a
// copy, which leaves the working access at hand.
class InstancePlatformAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    // The routes answer from platform_ as it stands when a request comes in, not from a copy taken
    // here: a grant changed later in a test changes the next answer.
    testing::register_instance_grant_routes(*sim_, platform_);
    {
      // The simulator is already running at this point, so the state it shares with the test is
      // written under its mutex, here and in the tests.
      std::lock_guard lock(platform_.mutex);
      // "token-1" is the bearer that access_ sends, which is what makes the requests those of
      // cmp-1.
      platform_.computes["cmp-1"] =
          testing::SimCompute{"cmp-1", "org-1", "ws-1", "UKEY1", "ses-1", "", 1, 0, "token-1"};
      platform_.computes["cmp-2"] =
          testing::SimCompute{"cmp-2", "org-1", "ws-1", "UKEY2", "ses-2", "", 1, 0, "token-2"};
      // The exchange test lists the two VELKOR_ variables the other way round and still expects
      // equality, so the order given here must not show in the result.
      platform_.instance_grants["inst-1"] = {"cmp-1",
                                             std::string(kRegistry),
                                             "org-1/desk",
                                             "grant-secret",
                                             {{"VELKOR_B", "2"}, {"VELKOR_A", "1"}},
                                             {{"LAUNCH", "yes"}},
                                             {{"SECRET", "s3cret"}},
                                             false};
      // This Instance belongs to cmp-2. A request for it with "token-1" is answered with 404, the
      // same status as for an Instance that does not exist.
      platform_.instance_grants["inst-2"] = {
          "cmp-2", std::string(kRegistry), "org-1/other", std::nullopt, {}, {}, {}, false};
    }
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    access_ = {*api, "token-1", "inst-1", kImage, std::string(kRegistry)};
  }

  template <class T>
  T await(boost::asio::awaitable<T> task) {
    // The task runs on the runtime's threads while the test thread blocks on the future, so tests
    // read as plain sequential code. An exception that leaves the task is rethrown by get() and
    // fails the test there.
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  InstancePlatformAccess access_;
};

TEST_F(InstancePlatformAccessTest, PullTokenIsAskedForOnlyForImagesOfThePlatformsRegistry) {
  const struct {
    std::string name;
    std::optional<std::string> image;
    std::optional<std::string> registry;
    // False means that the call succeeds with an empty optional and sends nothing; it does not
    // mean a failure.
    bool asks;
  } cases[] = {
      {"image on the registry", kImage, std::string(kRegistry), true},
      {"host in other letter case", "REGISTRY.velkor.test:5000/org-1/desk:2.4", std::string(kRegistry),
       false},
      {"reference without a slash", "busybox:latest", std::string(kRegistry), false},
      {"another registry", "docker.io/library/busybox", std::string(kRegistry), false},
      {"same host without the port", "registry.velkor.test/org-1/desk", std::string(kRegistry), false},
      {"port given only in the reference", kImage, "registry.velkor.test", false},
      {"no workload", std::nullopt, std::string(kRegistry), false},
      {"contract without a registry host", kImage, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count below is per case, so the requests of the earlier rows have to go first.
    sim_->clear_requests();
    auto access = access_;
    access.oci_reference = c.image;
    access.registry_host = c.registry;
    // The answer has two layers: the outer one tells success from failure, the inner optional
    // tells a token from "no token is needed for this image".
    auto answer = await(access.request_registry_pull_token());
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->has_value(), c.asks);
    EXPECT_EQ(sim_->requests().size(), c.asks ? 1u : 0u);
    // The checks below dereference the inner optional, which holds a token only in the rows that
    // ask.
    if (!c.asks) continue;
    std::lock_guard lock(platform_.mutex);
    // The issued tokens pile up over the whole loop, as clear_requests() does not touch them. The
    // count of 1 holds because a single row asks; another asking row would have to raise it.
    ASSERT_EQ(platform_.issued_pull_tokens.size(), 1u);
    // The expiry cannot be known beforehand, so it is copied from the answer itself and this
    // comparison pins only the token, the registry and the repository.
    EXPECT_EQ(**answer, (RegistryPullToken{platform_.issued_pull_tokens[0], (*answer)->expires_at_unix_ms,
                                           std::string(kRegistry), "org-1/desk"}));
    // This is the real check of the expiry. A time given in seconds would be a thousand times
    // smaller and fail it.
    EXPECT_GT((*answer)->expires_at_unix_ms, 1'700'000'000'000);
  }
}

TEST_F(InstancePlatformAccessTest, RequestsCarryTheBearerNoBodyAndAnEncodedInstanceId) {
  auto access = access_;
  // Put into the path unencoded, this id would add segments and step up one level. Encoded, each
  // slash becomes %2F and the id stays a single segment, "inst%2F..%2F1", with the dots unchanged.
  access.instance_id = "inst/../1";
  (void)await(access.request_registry_pull_token());
  (void)await(access.request_create_exchange());
  // Without a token the calls are still sent, only without the header. The four requests are
  // therefore pull token and exchange with the bearer, then the same two without it.
  access.api_access_token.reset();
  (void)await(access.request_registry_pull_token());
  (void)await(access.request_create_exchange());

  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string paths[] = {"/api/compute/instances/inst%2F..%2F1/registry-pull-token",
                               "/api/compute/instances/inst%2F..%2F1/bootstrap-grants"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    // The routes alternate, so an even index is the pull token and an odd one the exchange;
    // indexes 0 and 1 are the calls made while the token was set.
    EXPECT_EQ(requests[i].path, paths[i % 2]);
    EXPECT_TRUE(requests[i].body.empty());
    EXPECT_FALSE(requests[i].header("Content-Type"));
    EXPECT_EQ(requests[i].header("Authorization"),
              i < 2 ? std::optional<std::string>("Bearer token-1") : std::nullopt);
  }
}

TEST_F(InstancePlatformAccessTest, PullTokenFailuresEndTheStartWithTheirReason) {
  // The text has two forms. A 403 or 404 is a refusal and gives the start the reason
  // kUnauthorized; a 429, a 503 or an unreadable answer is a failed request and leaves the reason
  // empty.
  const std::string refused = "the pull token was refused: machine identity denied (HTTP ";
  const std::string failed = "the pull token request failed: machine identity ";
  nlohmann::ordered_json no_repository{{"token", "t"}, {"expiresAtUnixMs", 1}, {"registry", "r"}};
  // All four fields are present here, so the fraction in the expiry is the one thing the reader
  // can object to: 1.5 is neither rounded nor cut to 1.
  nlohmann::ordered_json fraction{
      {"token", "t"}, {"expiresAtUnixMs", 1.5}, {"registry", "r"}, {"repository", "p"}};
  const struct {
    std::string name;
    std::string instance;
    std::optional<SimAnswer> answer;  // the route's own answer when absent
    std::string detail_start;
    std::optional<StartFailureReason> reason;
    std::string log;
  } cases[] = {
      {"unknown Instance", "inst-9", std::nullopt, refused + "404): this API does not serve the route: ",
       StartFailureReason::kUnauthorized, "pull token refused"},
      {"another compute's Instance", "inst-2", std::nullopt,
       refused + "404): ", StartFailureReason::kUnauthorized, "pull token refused"},
      {"forbidden", "inst-1", SimAnswer::respond(SimResponse::text(403, "no")), refused + "403): no",
       StartFailureReason::kUnauthorized, "pull token refused"},
      {"rate limited", "inst-1", SimAnswer::respond(SimResponse::text(429, "slow down")),
       failed + "rate limited (HTTP 429): slow down", std::nullopt, "pull token request failed"},
      {"server trouble", "inst-1", SimAnswer::respond(SimResponse::text(503, "down")),
       failed + "transport error: HTTP 503", std::nullopt, "pull token request failed"},
      {"answer without a repository", "inst-1", SimAnswer::respond(SimResponse::json(200, no_repository)),
       failed + "protocol error: invalid response body: missing field `repository`", std::nullopt,
       "pull token request failed"},
      {"expiry with a fraction", "inst-1", SimAnswer::respond(SimResponse::json(200, fraction)),
       failed + "protocol error: invalid response body: ", std::nullopt, "pull token request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted answer is used up by one request, so a row without one gets the route's own
    // answer and not what an earlier row left behind.
    if (c.answer) sim_->script("POST", kPullRoute, {*c.answer});
    auto access = access_;
    access.instance_id = c.instance;
    // The capture is new for each case, which is what lets the count below demand exactly one line
    // per failed call.
    common::LogCapture logs;
    auto answer = await(access.request_registry_pull_token());
    ASSERT_FALSE(answer);
    // Only the beginning is compared, because in some rows the text goes on with details that the
    // table leaves out, such as the route after "does not serve the route: ".
    EXPECT_THAT(answer.error().detail, StartsWith(c.detail_start));
    EXPECT_EQ(answer.error().reason, c.reason);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, common::LogLevel::kWarn);
    EXPECT_EQ(lines[0].target, "velkor_compute_core::daemon");
    EXPECT_THAT(lines[0].text, StartsWith(c.log + " instance=" + c.instance + " error="));
    // "token-1" is the bearer these requests carry; an error text that quoted the request would
    // bring it into the log.
    EXPECT_THAT(lines[0].text, ::testing::Not(HasSubstr("token-1")));
  }
}

TEST_F(InstancePlatformAccessTest, CreateExchangeAnswersAndFailures) {
  auto access = access_;
  access.oci_reference.reset();  // the exchange is asked for whatever the workload
  // This first call meets no script, so it shows the grant of inst-1 as the route itself serves
  // it.
  auto answer = await(access.request_create_exchange());
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(*answer, (CreateExchange{"grant-secret",
                                     {{"VELKOR_A", "1"}, {"VELKOR_B", "2"}},
                                     {{"LAUNCH", "yes"}},
                                     {{"SECRET", "s3cret"}}}));

  const std::string invalid =
      "the create exchange failed: machine identity protocol error: invalid response body: ";
  const struct {
    std::string name;
    std::string body;  // a 200 answer's body, or empty for the other cases
    std::optional<SimAnswer> answer;
    // A value means that the call must succeed with exactly this exchange; without one it must
    // fail with the detail and reason below.
    std::optional<CreateExchange> exchange;
    std::string detail_start;
    std::optional<StartFailureReason> reason;
  } cases[] = {
      {"empty object", "{}", std::nullopt, CreateExchange{}, "", std::nullopt},
      {"null grant, unknown key", R"({"grantToken":null,"extra":[1]})", std::nullopt, CreateExchange{}, "",
       std::nullopt},
      {"null map", R"({"platformEnv":null})", std::nullopt, std::nullopt,
       invalid + "invalid type: null, expected a map", std::nullopt},
      {"number as a value", R"({"launchEnv":{"A":1}})", std::nullopt, std::nullopt, invalid, std::nullopt},
      // The strict reader refuses a key given twice anywhere in an answer.
      {"key given twice", R"({"secretEnv":{"A":"1","A":"2"}})", std::nullopt, std::nullopt,
       invalid + "duplicate field `A`", std::nullopt},
      {"connection not ready", "",
       SimAnswer::respond(SimResponse::json(409, {{"code", "connection_unavailable"}})), std::nullopt,
       "the create exchange failed: machine identity denied (HTTP 409): ",
       StartFailureReason::kConnectionUnavailable},
      {"another 409", "", SimAnswer::respond(SimResponse::json(409, {{"code", "conflict"}})), std::nullopt,
       "the create exchange failed: machine identity denied (HTTP 409): ", std::nullopt},
      {"409 without JSON", "", SimAnswer::respond(SimResponse::text(409, "connection_unavailable")),
       std::nullopt, "the create exchange failed: machine identity denied (HTTP 409): ", std::nullopt},
      {"server trouble", "", SimAnswer::respond(SimResponse::text(500, "oops")), std::nullopt,
       "the create exchange failed: machine identity transport error: HTTP 500", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body goes out as raw text labelled as JSON. A JSON object built in code would keep one
    // entry per key, so the row with "A" given twice could not be expressed that way.
    sim_->script(
        "POST", kExchangeRoute,
        {c.answer ? *c.answer : SimAnswer::respond(SimResponse::text(200, c.body, "application/json"))});
    common::LogCapture logs;
    auto result = await(access_.request_create_exchange());
    if (c.exchange) {
      ASSERT_TRUE(result) << result.error().detail;
      EXPECT_EQ(*result, *c.exchange);
      // Success is silent, also for answers with absent fields or with keys the reader does not
      // know.
      EXPECT_TRUE(logs.lines().empty());
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().detail, StartsWith(c.detail_start));
    // The status alone does not decide the reason: a 409 gives kConnectionUnavailable only with
    // that code in a JSON body. The code "conflict" gives none, and neither does the same word
    // sent as plain text.
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const common::CapturedLogLine& line) {
      return line.text.starts_with("create-time exchange request failed instance=inst-1 error=");
    }));
  }

  // The platform's own refusal of a connection that is not ready.
  {
    // The block releases the mutex before the next call, so the lock is not held while the
    // simulator serves that request.
    std::lock_guard lock(platform_.mutex);
    platform_.instance_grants["inst-1"].connection_unavailable = true;
  }
  auto not_ready = await(access_.request_create_exchange());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().reason, StartFailureReason::kConnectionUnavailable);
}

// What the reconcile pass lends a start: the same calls, their failures as the start's failure and,
// through the report's mapping, as the Instance's error reason.
TEST_F(InstancePlatformAccessTest, TheLentCreateContextEndsAStartWithThePlatformsReason) {
  RuntimeContractEntry entry;
  entry.instance_id = "inst-1";
  entry.workload = WorkloadSpawn{.oci_reference = kImage};
  // The context is put together from three sources: the pass's platform access, the registry host
  // of the contract and the Instance's own entry, which supplies the id and the image.
  const CreateContext create{PlatformAccess{access_.api, "token-1"}, std::string(kRegistry), entry};
  auto token = await(create.request_registry_pull_token());
  // Both layers are checked, since an empty optional would mean that the image was not taken for
  // one of this registry.
  ASSERT_TRUE(token && *token) << (token ? "no token" : token.error().detail);
  EXPECT_EQ((*token)->repository, "org-1/desk");

  const struct {
    std::string name;
    std::string route;
    SimAnswer answer;
    std::string detail_start;
    std::optional<RuntimeErrorReason> reason;
  } cases[] = {
      {"pull token refused", kPullRoute, SimAnswer::respond(SimResponse::text(403, "no")),
       "the pull token was refused: machine identity denied (HTTP 403): no",
       RuntimeErrorReason::kUnauthorized},
      {"pull token unavailable", kPullRoute, SimAnswer::respond(SimResponse::text(503, "down")),
       "the pull token request failed: ", std::nullopt},
      {"connection not ready", kExchangeRoute,
       SimAnswer::respond(SimResponse::json(409, {{"code", "connection_unavailable"}})),
       "the create exchange failed: machine identity denied (HTTP 409): ",
       RuntimeErrorReason::kConnectionUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->script("POST", c.route, {c.answer});
    // The route column picks the call. error() is read straight from the result, so each row has
    // to describe a failing answer.
    const auto failed = c.route == kPullRoute ? await(create.request_registry_pull_token()).error()
                                              : await(create.request_create_exchange()).error();
    EXPECT_THAT(failed.detail, StartsWith(c.detail_start));
    EXPECT_EQ(failed.reason, c.reason);
    // The expected reason is the one already found in the failure, so this pins that the mapping
    // passes it on unchanged, an empty one included.
    EXPECT_EQ(start_failure_report(failed, false), (StartFailureReport{c.reason, std::nullopt}));
  }

  // A pass without a token lends one whose calls carry no bearer.
  sim_->clear_requests();
  // An empty token string becomes an absent token, not a header with an empty bearer. The exchange
  // is the call to test this with: without a registry host the pull token call would send no
  // request at all.
  const CreateContext anonymous{PlatformAccess{access_.api, ""}, std::nullopt, entry};
  EXPECT_FALSE(anonymous.platform_access().api_access_token);
  (void)await(anonymous.request_create_exchange());
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
}

// The platform having a bad minute on a start's two calls: each fault ends that start with its
// failure, no reason and one request, and the next start is served.
using InstancePlatformAccessFaultTest = InstancePlatformAccessTest;

TEST_F(InstancePlatformAccessFaultTest, EachFaultFailsOneStartAndTheNextIsServed) {
  client_core::HttpClientOptions quick;
  // A fault that leaves a request without an answer lasts until this timeout, so a short one keeps
  // the loop over all faults quick.
  quick.request_timeout = 300ms;
  auto api = client_core::build_api_client(sim_->origin(), quick);
  ASSERT_TRUE(api);
  access_.api = *api;
  using Failure = std::optional<StartFailure>;
  const struct {
    std::string route;
    std::string detail;
    std::string log;
    // The two calls return different types. These wrappers reduce both to one: the failure, or an
    // empty optional when the call was served.
    std::function<boost::asio::awaitable<Failure>(const InstancePlatformAccess&)> call;
  } routes[] = {
      {kPullRoute, "the pull token request failed: ", "pull token request failed",
       [](const InstancePlatformAccess& a) -> boost::asio::awaitable<Failure> {
         auto answer = co_await a.request_registry_pull_token();
         // An empty inner optional would also count as success, although no request was sent; it
         // has to be ruled out here because the wrapper drops the token.
         if (answer) {
           EXPECT_TRUE(answer->has_value());
         }
         co_return answer ? Failure() : Failure(answer.error());
       }},
      {kExchangeRoute, "the create exchange failed: ", "create-time exchange request failed",
       [](const InstancePlatformAccess& a) -> boost::asio::awaitable<Failure> {
         auto answer = co_await a.request_create_exchange();
         co_return answer ? Failure() : Failure(answer.error());
       }},
  };
  for (const auto& route : routes) {
    for (const auto fault : testing::kSimFaults) {
      SCOPED_TRACE(route.route + " " + std::string(testing::sim_fault_name(fault)));
      sim_->clear_requests();
      // The fault applies to the next request on this route only, which leaves the second call of
      // the round untouched.
      sim_->fail_next("POST", route.route, fault);
      common::LogCapture logs;
      const auto failed = await(route.call(access_));
      ASSERT_TRUE(failed);
      const std::string detail = route.detail + testing::machine_error_text(fault);
      // For some faults the expected text is the complete error, for others just its beginning, so
      // the stricter comparison is used where it can hold.
      if (testing::machine_error_is_whole(fault)) {
        EXPECT_EQ(failed->detail, detail);
      } else {
        EXPECT_THAT(failed->detail, StartsWith(detail));
      }
      EXPECT_EQ(failed->reason, std::nullopt);
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_THAT(logs.lines()[0].text, StartsWith(route.log + " instance=inst-1 error="));
      EXPECT_EQ(sim_->requests().size(), 1u) << "nothing is sent again";

      // The second call goes through the same client, so a fault must not leave that client
      // unusable. The count of 2 shows that it too took a single request.
      EXPECT_FALSE(await(route.call(access_)).has_value());
      EXPECT_EQ(sim_->requests().size(), 2u);
    }
  }
}

}  // namespace
}  // namespace velkor::compute_core
