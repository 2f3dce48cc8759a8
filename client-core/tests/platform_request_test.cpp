// The request paths end to end against the platform simulator: what goes out, and how every kind
// of answer or fault comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "client_core/platform_request.h"
#include "common/json.h"
#include "testing/platform_simulator.h"

namespace velkor::client_core {
namespace {

using testing::SimAnswer;
using testing::SimResponse;
using MI = MachineIdentityError;
using PR = PlatformRequestError;

// Above the longest scripted delay, 25 s, so a slow answer is not mistaken for a hang.
constexpr auto kRequestWait = std::chrono::seconds(60);
// A distinctive text, so that finding it in an error message can only mean the token leaked into
// it.
const std::string kToken = "tok-SECRET-0123";

// The record the test calls answer with: {"value": "..."}.
std::expected<std::string, std::string> decode_value(const nlohmann::json& json) {
  // Fields other than `value` are ignored, as the "success" row with its `extra` shows. The error
  // text ends up behind "invalid response body: " in the caller's error, for example as "missing
  // field `value`".
  auto value = common::required_field<std::string>(json, "value");
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Runs the request coroutines on an io_context with a thread of its own, while the test thread
// blocks for the result. The same thread therefore has to deliver everything that touches a
// running request, such as a cancellation.
class PlatformRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    sim_->on("GET", "/api/thing", [](const testing::SimRequest&) {
      return SimResponse::json(200, {{"value", "routed"}});
    });
    // run() would return at once on an idle io_context; work_ keeps it going between requests.
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The guard must go before the join: while it exists run() does not return, and join() would
    // wait without end.
    work_.reset();
    io_thread_.join();
  }

  ApiClient client(HttpClientOptions options = {}) {
    auto built = build_api_client(sim_->origin(), options);
    EXPECT_TRUE(built) << (built ? "" : built.error().text());
    return *built;
  }

  // Runs a request coroutine on the test's io_context and waits (bounded) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The task runs on io_thread_, so blocking the test thread here does not hold it up. Calling
    // this from io_thread_ itself would.
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(kRequestWait) != std::future_status::ready) {
      throw std::runtime_error("request did not finish");
    }
    return future.get();
  }

  // PlatformCall takes the method, the path with its query, the bearer token and the JSON body, in
  // this order; std::nullopt leaves out either of the last two.
  std::expected<std::string, MI> machine_get(const ApiClient& api) {
    return run(platform_request(api, PlatformCall{"GET", "/api/thing", kToken, std::nullopt}, decode_value));
  }

  boost::asio::io_context io_;
  // Declared after io_, from which it is made.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
};

// Over 3000 characters with both kinds of line break, so the "unknown route" row exercises the cut
// at 2048 as well as the removal of line breaks.
std::string html_page() {
  std::string page = "<!doctype html>\n<html>\n";
  while (page.size() < 3000) page += "<p>not here</p>\r\n";
  return page + "</html>\n";
}

// Builds the expected error text. The row cuts the page to 2048 characters first and strips it
// afterwards, so the result is shorter than 2048; the other order would keep more of the page.
std::string without_line_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

TEST_F(PlatformRequestTest, MachinePathMapsEachAnswerToItsValueOrError) {
  struct Case {
    std::string name;
    std::vector<SimAnswer> answers;
    // Two levels: an empty optional means that the text is not fixed and only text_prefix is
    // compared, while a filled one holds either the expected value or the expected error.
    std::optional<std::expected<std::string, MI>> exact;  // the whole result, when fixed
    std::string text_prefix;                              // otherwise the error text begins with this
  };
  const std::string page = html_page();
  // The line break disappears from the reported text, giving "slowdown", and the blanks around the
  // 30 in Retry-After do not keep it from being read as a number.
  auto rate_limited = SimResponse::text(429, "slow\ndown");
  rate_limited.headers.set("Retry-After", " 30 ");
  auto suspended = SimResponse::json(403, {{"code", "organization_suspended"}});
  // In these rows 403, 404 and 409 become Denied, 429 RateLimited, and 302, 503 and 599 Transport,
  // while a 2xx answer with an unusable body is a Protocol error. The oversized body is 4,194,304
  // + 1024 = 4,195,328 bytes, and the error names the bound, not the size. A cut-off body is a
  // Protocol error after a 200, but after a 500 the status still decides and the text is left
  // empty.
  const std::vector<Case> cases = {
      {"success", {SimAnswer::respond(SimResponse::json(200, {{"value", "v"}, {"extra", 1}}))}, "v", ""},
      {"created", {SimAnswer::respond(SimResponse::json(201, {{"value", "new"}}))}, "new", ""},
      {"rate limited with delay",
       {SimAnswer::respond(rate_limited)},
       std::unexpected(MI{MI::RateLimited{"slowdown", 30}}),
       ""},
      {"rate limited without delay",
       {SimAnswer::respond(SimResponse::text(429, ""))},
       std::unexpected(MI{MI::RateLimited{"", std::nullopt}}),
       ""},
      {"unknown route",
       {SimAnswer::respond(SimResponse::text(404, page, "text/html"))},
       std::unexpected(MI{MI::Denied{
           404, "this API does not serve the route: " + without_line_breaks(page.substr(0, 2048))}}),
       ""},
      {"suspended",
       {SimAnswer::respond(suspended)},
       std::unexpected(MI{MI::Denied{403, R"({"code":"organization_suspended"})"}}),
       ""},
      {"conflict",
       {SimAnswer::respond(SimResponse::text(409, "taken"))},
       std::unexpected(MI{MI::Denied{409, "taken"}}),
       ""},
      {"unavailable",
       {SimAnswer::respond(SimResponse::text(503, "down"))},
       std::unexpected(MI{MI::Transport{"HTTP 503 Service Unavailable: down"}}),
       ""},
      {"unknown status",
       {SimAnswer::respond(SimResponse::text(599, "odd"))},
       std::unexpected(MI{MI::Transport{"HTTP 599 <unknown status code>: odd"}}),
       ""},
      {"redirect is not followed",
       {SimAnswer::respond(SimResponse::text(302, ""))},
       std::unexpected(MI{MI::Transport{"HTTP 302 Found: "}}),
       ""},
      {"undecodable record",
       {SimAnswer::respond(SimResponse::json(200, {{"other", 1}}))},
       std::unexpected(MI{MI::Protocol{"invalid response body: missing field `value`"}}),
       ""},
      {"malformed json",
       {SimAnswer::malformed_body()},
       std::nullopt,
       "machine identity protocol error: invalid response body: "},
      {"oversized body",
       {SimAnswer::huge_body(kMaxResponseBody + 1024)},
       std::unexpected(MI{MI::Protocol{"invalid response body: response body exceeds 4194304 bytes"}}),
       ""},
      {"success body cut off",
       {SimAnswer::truncated_body(SimResponse::json(200, {{"value", "abcdefghijklmnop"}}))},
       std::nullopt,
       "machine identity protocol error: invalid response body: "},
      {"error body cut off",
       {SimAnswer::truncated_body(SimResponse::text(500, "broken body text"))},
       std::unexpected(MI{MI::Transport{"HTTP 500 Internal Server Error: "}}),
       ""},
      {"dropped connection",
       {SimAnswer::drop_connection()},
       std::nullopt,
       "machine identity transport error: "},
  };
  // One client serves all rows, so a connection broken by one row must not spoil the next.
  const auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes precedence over the route from SetUp. A request sent again after its scripted failure
    // would reach that route and return "routed", so the error rows also show that nothing is
    // repeated.
    sim_->script("GET", "/api/thing", c.answers);
    const auto result = machine_get(api);
    if (c.exact) {
      // The message picks the side that exists, since reading the error of a successful result is
      // not allowed.
      EXPECT_EQ(result, *c.exact) << (result ? *result : result.error().text());
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_TRUE(result.error().text().starts_with(c.text_prefix)) << result.error().text();
    }
    // Applies to every failing row, whatever its kind: error texts may be logged or shown, so the
    // bearer token must not be in them.
    if (!result) {
      EXPECT_EQ(result.error().text().find(kToken), std::string::npos);
    }
  }
  // Every scripted answer was fetched, so no row got its result without asking the server.
  EXPECT_EQ(sim_->pending_answers(), 0u);
}

TEST_F(PlatformRequestTest, MachinePathReportsTimeOutAndUnreachableAsTransport) {
  HttpClientOptions quick;
  // A tenth of the scripted delay of 3000 ms, so the limit is reached long before the answer.
  quick.request_timeout = std::chrono::milliseconds(300);
  sim_->script("GET", "/api/thing", {SimAnswer::delay(std::chrono::milliseconds(3000))});
  const auto timed_out = machine_get(client(quick));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<MI::Transport>()) << timed_out.error().text();
  EXPECT_NE(timed_out.error().text().find("timed out"), std::string::npos) << timed_out.error().text();

  // A port that was just free: nothing listens there.
  std::string closed_origin;
  {
    // Lives only for this block: its end stops the second simulator, and just the origin string
    // remains.
    auto other = testing::PlatformSimulator::start();
    ASSERT_TRUE(other);
    closed_origin = (*other)->origin();
  }
  // Building succeeds although nothing listens, because it does not connect; the failure shows up
  // with the first request.
  auto unreachable = build_api_client(closed_origin);
  ASSERT_TRUE(unreachable);
  const auto refused = machine_get(*unreachable);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<MI::Transport>()) << refused.error().text();
}

TEST_F(PlatformRequestTest, RequestsCarryBearerCompactOrderedBodyAndContentTypeOnlyWithABody) {
  sim_->on("POST", "/api/compute/things/{id}/reports", [](const testing::SimRequest&) {
    return SimResponse::json(200, {{"value", "posted"}});
  });
  sim_->on("POST", "/api/empty", [](const testing::SimRequest&) {
    return SimResponse::json(200, {{"value", "e"}});
  });
  const auto api = client();

  // ordered_json keeps the order of insertion, whereas plain nlohmann::json sorts its keys. `zeta`
  // before `alpha`, and `b` before `a`, would come out the other way round if the body passed
  // through the sorting type.
  nlohmann::ordered_json body;
  body["protocolVersion"] = 1;
  body["computeId"] = "c1";
  body["zeta"] = nlohmann::ordered_json::array({1, 2});
  body["alpha"] = {{"b", true}, {"a", "x y"}};
  // The identifier contains slashes, which are encoded so that it stays one path segment: "a/../b"
  // travels as "a%2F..%2Fb", and the simulator's {id} gives the original back.
  const auto posted = run(platform_request(
      api,
      PlatformCall{"POST", "/api/compute/things/" + encode_path_segment("a/../b") + "/reports", kToken, body},
      decode_value));
  EXPECT_EQ(posted, "posted");
  EXPECT_EQ(run(platform_request(api, PlatformCall{"GET", "/api/thing?limit=100", std::nullopt, std::nullopt},
                                 decode_value)),
            "routed");
  EXPECT_EQ(
      run(platform_request(api, PlatformCall{"POST", "/api/empty", kToken, std::nullopt}, decode_value)),
      "e");

  // In the order of sending, since run() waits for each request before the next one starts.
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/compute/things/a%2F..%2Fb/reports");
  EXPECT_EQ(post.params.at("id"), "a/../b");
  EXPECT_EQ(post.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  // Compared as text and not as parsed JSON, because order and missing blanks are the point. The
  // blank inside "x y" belongs to the value and stays.
  EXPECT_EQ(post.body, R"({"protocolVersion":1,"computeId":"c1","zeta":[1,2],"alpha":{"b":true,"a":"x y"}})");
  EXPECT_FALSE(post.headers.contains("User-Agent"));
  // libcurl can add "Expect: 100-continue" to a request with a body by itself, which costs an
  // extra wait for the server.
  EXPECT_FALSE(post.headers.contains("Expect"));

  const auto& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/thing?limit=100");
  EXPECT_FALSE(get.headers.contains("Authorization"));
  EXPECT_FALSE(get.headers.contains("Content-Type"));
  EXPECT_EQ(get.body, "");

  const auto& empty_post = requests[2];
  EXPECT_EQ(empty_post.method, "POST");
  // libcurl labels POST data as a form by default, so the header's absence has to be checked for a
  // POST and not only for a GET.
  EXPECT_FALSE(empty_post.headers.contains("Content-Type"));
  EXPECT_EQ(empty_post.body, "");
}

// Left as they are, the two dots would be resolved as a step up, turning
// /api/organizations/../workspaces into /api/workspaces, which is another route. Encoded as %2E%2E
// they reach the {id} route.
TEST_F(PlatformRequestTest, DotSegmentIdentifiersReachTheServerAsOneSegment) {
  sim_->on("GET", "/api/organizations/{id}/workspaces", [](const testing::SimRequest&) {
    return SimResponse::json(200, {{"value", "w"}});
  });
  const auto api = client();
  const auto result = run(
      platform_request(api,
                       PlatformCall{"GET", "/api/organizations/" + encode_path_segment("..") + "/workspaces",
                                    kToken, std::nullopt},
                       decode_value));
  EXPECT_EQ(result, "w");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/organizations/%2E%2E/workspaces");
}

TEST_F(PlatformRequestTest, SignInPathClassifiesFailuresWithThePlansContext) {
  struct Case {
    std::string name;
    std::vector<SimAnswer> answers;
    std::optional<std::expected<std::string, PR>> exact;
    std::string text_prefix;
  };
  // The code selects the plan-limit error, the message is passed on as it is, and raised_by
  // becomes the plan in the link.
  const nlohmann::ordered_json plan_limit = {
      {"error", {{"code", "plan_limit"}, {"message", "Your plan is full."}, {"raised_by", "team"}}}};
  // The expected link joins the PlansContext with the answer: the console origin, then
  // /billing/org_1/plans, then ?plan=team. The 401 drops its body, as SessionExpired carries no
  // text. A 503 is Protocol here, though the machine path reports the same answer as Transport.
  const std::vector<Case> cases = {
      {"success", {SimAnswer::respond(SimResponse::json(200, {{"value", "me"}}))}, "me", ""},
      {"expired token",
       {SimAnswer::respond(SimResponse::text(401, "whatever"))},
       std::unexpected(PR{PR::SessionExpired{}}),
       ""},
      {"plan limit",
       {SimAnswer::respond(SimResponse::json(409, plan_limit))},
       std::unexpected(PR{PR::PlanLimit{"See plans: https://console.velkor.io/billing/org_1/plans?plan=team",
                                        "Your plan is full."}}),
       ""},
      {"server error is a protocol failure",
       {SimAnswer::respond(SimResponse::text(503, "down"))},
       std::unexpected(PR{PR::Protocol{"HTTP 503 Service Unavailable: down"}}),
       ""},
      {"malformed json",
       {SimAnswer::malformed_body()},
       std::nullopt,
       "platform protocol error: invalid response body: "},
      {"dropped connection", {SimAnswer::drop_connection()}, std::nullopt, "platform transport error: "},
  };
  const auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route and call as on the machine path, so the differences in the results come from
    // sign_in_request alone.
    sim_->script("GET", "/api/thing", c.answers);
    const auto result =
        run(sign_in_request(api, PlatformCall{"GET", "/api/thing", kToken, std::nullopt}, decode_value,
                            PlansContext{"https://console.velkor.io", "org_1"}));
    if (c.exact) {
      EXPECT_EQ(result, *c.exact) << (result ? *result : result.error().text());
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_TRUE(result.error().text().starts_with(c.text_prefix)) << result.error().text();
    }
  }
  EXPECT_EQ(sim_->requests().front().header("Authorization"), "Bearer " + kToken);
}

TEST_F(PlatformRequestTest, CancellingTheAwaitingTaskAbortsTheTransfer) {
  // Far longer than the test waits for: only an aborted transfer ends the request early.
  sim_->script("GET", "/api/thing", {SimAnswer::delay(std::chrono::milliseconds(25'000))});
  const auto api = client();
  // Used by reference from io_thread_, so it must live until the request has ended; the wait for
  // the future below takes care of that.
  boost::asio::cancellation_signal signal;
  auto future = boost::asio::co_spawn(
      io_, platform_request(api, PlatformCall{"GET", "/api/thing", kToken, std::nullopt}, decode_value),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  // The cancellation must hit a transfer that is under way. Sent before the request reached the
  // server, it could stop the coroutine before any transfer existed.
  ASSERT_TRUE(sim_->wait_for_requests(1, std::chrono::seconds(10)));
  // A cancellation_signal is not thread-safe, so it is emitted on the thread that runs the
  // coroutine and not from the test thread.
  boost::asio::post(io_, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  // 15 s is less than the 25 s delay, so a request that simply waited for its answer fails here.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  // Cancelling comes back as an ordinary Transport error through the result, not as an exception
  // from get().
  EXPECT_EQ(result.error(), MI(MI::Transport{"request cancelled"}));
}

TEST(BuildApiClientTest, RefusesAnUnusableOriginBeforeAnyClientExists) {
  // The trailing slash alone makes this origin unusable, and it is refused while building, without
  // any request.
  const auto refused = build_api_client("https://api.example.com/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "machine identity protocol error: https://api.example.com/ is not a usable API origin: an origin "
            "ends at "
            "the host and port \u2014 drop the trailing slash");
  const auto built = build_api_client("http://LOCALHOST:8080");
  ASSERT_TRUE(built);
  // The host's capital letters are accepted and kept: the origin is stored as given, not
  // normalised.
  EXPECT_EQ(built->origin, "http://LOCALHOST:8080");
}

}  // namespace
}  // namespace velkor::client_core
