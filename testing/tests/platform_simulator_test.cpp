/*
 * Runs the platform simulator as a real HTTP server and talks to it with a libcurl client, so that
 * routes, scripted answers and faults are judged by what a client receives. Most tests register
 * handlers or queue answers on `sim_`, send calls through `Client`, and compare the `Reply` or the
 * simulator's own record of requests. Handlers run on server threads, so what they share with a
 * test needs a lock or must be atomic. Pattern matching is tested first without a server, and the
 * final tests start the standalone simulator program and check its output, signals and exit codes.
 */
#include "testing/platform_simulator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/route_pattern.h"
#include "testing/eventually.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// A plain libcurl client, as the agent's own HTTP code will be: the faults must show the way it sees them.
struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  bool chunked = false;
  // Bounds the whole transfer, from connecting to the last byte, not just the wait for the first
  // one.
  std::chrono::milliseconds timeout = 10s;
};

// `code` is how the transfer ended and `status` is what the server said; they are independent. A
// body cut short gives CURLE_PARTIAL_FILE together with status 200.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
  // Connections libcurl had to open for this call; 0 means it reused an open one.
  long new_connections = 0;
};

// Wraps one libcurl easy handle. Such a handle must not be used by two threads at once, so tests
// that send from several threads build a client in each.
class Client {
 public:
  Client() {
    // A function-local static runs once even when several threads construct their first client
    // together.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    handle_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(handle_); }
  // The destructor frees the handle, so a copy would free it twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reuses the handle, and with it the open connection, across calls.
  Reply perform(const Call& call) {
    Reply reply;
    // Refers to the caller's body without copying it; that is enough because the transfer ends
    // before `perform` returns.
    Upload upload{call.body, 0};
    // Clears the options of the previous call, such as a body or chunked mode, but keeps the
    // handle's open connections.
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which would be unsound with several client
    // threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    // Replaces only the method word of the request; whether a body is sent depends on the options
    // set further down.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.body);
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    // With no size given to libcurl, the body is pulled through `feed` and sent in chunks, so the
    // server cannot learn its length in advance.
    if (call.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(handle_, CURLOPT_POST, 1L);
      curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &Client::feed);
      curl_easy_setopt(handle_, CURLOPT_READDATA, &upload);
    } else if (!call.body.empty()) {
      // libcurl keeps this pointer instead of copying the data, so `call.body` must stay alive
      // during the transfer. The explicit size lets the body hold zero bytes.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    // The list is also used by reference, which is why it is freed only after the transfer.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    reply.code = curl_easy_perform(handle_);
    // Read even when the transfer failed, since a response that broke off may already have
    // delivered its status. It stays 0 when no response came.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    char* content_type = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &content_type);
    // The string belongs to the handle and would not outlast the next call, so it is copied; it is
    // null when the response had no such header.
    if (content_type) reply.content_type = content_type;
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  struct Upload {
    const std::string& data;
    std::size_t offset;
  };
  // Called once per received piece, so it appends. Returning fewer bytes than were offered would
  // make libcurl abort the transfer.
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  // Hands over the next piece and moves the offset; returning 0 ends the body. For 10 bytes and a
  // buffer of 4 the calls return 4, 4, 2 and 0.
  static std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* in) {
    auto* upload = static_cast<Upload*>(in);
    const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::copy_n(upload->data.data() + upload->offset, n, buffer);
    upload->offset += n;
    return n;
  }
  CURL* handle_ = nullptr;
};

TEST(RoutePatternTest, MatchesPathSegmentsCapturesAndRequiredQuery) {
  using Captures = std::map<std::string, std::string>;
  struct Case {
    const char* pattern;
    const char* path;
    const char* query;
    // `nullopt` means no match, while an empty map means a match that captured nothing.
    std::optional<Captures> expected;
  };
  // The path is split before it is decoded, so `a%2Fb` stays one segment and is captured as `a/b`.
  // A capture needs a non-empty segment, and a trailing slash counts. A query in the pattern must
  // be present in the request, but other parameters may surround it: `cursor=x&limit=100`
  // satisfies `limit=100`, and `limit=10` does not. Both `+` and `%20` mean a space.
  const Case cases[] = {
      {"/api/devices/{id}", "/api/devices/dev-1", "", Captures{{"id", "dev-1"}}},
      {"/api/devices/{id}", "/api/devices/a%2Fb", "", Captures{{"id", "a/b"}}},
      {"/a/{x}/b/{y}", "/a/1/b/2", "", Captures{{"x", "1"}, {"y", "2"}}},
      {"/api/devices/{id}", "/api/devices/", "", std::nullopt},
      {"/api/devices/{id}", "/api/devices/dev-1/keys", "", std::nullopt},
      {"/api/devices", "/api/devices/", "", std::nullopt},
      {"/api/devices", "/api/device", "", std::nullopt},
      {"/api/organizations", "/api/organizations", "limit=5", Captures{}},
      {"/api/organizations?limit=100", "/api/organizations", "limit=100", Captures{}},
      {"/api/organizations?limit=100", "/api/organizations", "cursor=x&limit=100", Captures{}},
      {"/api/organizations?limit=100", "/api/organizations", "limit=10", std::nullopt},
      {"/api/organizations?limit=100", "/api/organizations", "", std::nullopt},
      {"/api/organizations?limit=100", "/api/other", "limit=100", std::nullopt},
      {"/search?q=a+b", "/search", "q=a%20b", Captures{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path + "?" + c.query);
    EXPECT_EQ(simulator::RoutePattern(c.pattern).match(c.path, c.query), c.expected);
  }
}

TEST(RoutePatternTest, QueryDecodingKeepsMalformedEscapes) {
  // The empty piece in `&&` is dropped and `flag` without `=` gets an empty value. `%zz` has no
  // hex digits and `%4` is one short, so both stay as written.
  EXPECT_THAT(
      simulator::parse_query("a=1&&b=x%20y+z&flag&c=%zz&d=%4"),
      ElementsAre(Pair("a", "1"), Pair("b", "x y z"), Pair("flag", ""), Pair("c", "%zz"), Pair("d", "%4")));
}

// Gives each test a fresh simulator, with its own routes, scripts and record, and one client whose
// connection is reused between calls.
class PlatformSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = start({}); }

  // Records a failed start as a test failure and gives null. It also serves tests that replace
  // `sim_` with a simulator of other options.
  static std::unique_ptr<PlatformSimulator> start(PlatformSimulator::Options options) {
    auto sim = PlatformSimulator::start(options);
    EXPECT_TRUE(sim.has_value()) << sim.error();
    return sim ? std::move(*sim) : nullptr;
  }

  // Asks the current simulator for its origin on each call, so it stays right after a test has
  // replaced `sim_`.
  std::string url(std::string_view target) const { return sim_->origin() + std::string(target); }

  Reply get(std::string_view target, std::chrono::milliseconds timeout = 10s) {
    return client_.perform({.url = url(target), .timeout = timeout});
  }

  std::unique_ptr<PlatformSimulator> sim_;
  // Declared after `sim_`, so it is destroyed first and closes its connection while the simulator
  // still exists.
  Client client_;
};

TEST_F(PlatformSimulatorTest, HandlerSeesParamsQueryHeadersAndBody) {
  // The handler writes `seen` on a server thread while the test reads it on its own, so both take
  // this lock.
  std::mutex mutex;
  std::optional<SimRequest> seen;
  sim_->on("POST", "/api/devices/{id}/keys", [&](const SimRequest& request) {
    std::lock_guard lock(mutex);
    // Copies the request so that it can be examined after the handler has returned.
    seen = request;
    return SimResponse::json(201, {{"device", request.params.at("id")}});
  });

  const Reply reply = client_.perform({.method = "POST",
                                       .url = url("/api/devices/dev-1/keys?limit=100&note=a%20b"),
                                       .body = R"({"b":1,"a":2})",
                                       .headers = {"Content-Type: application/json", "X-Proof: signed"}});

  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"device":"dev-1"})");
  std::lock_guard lock(mutex);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  // `target`, `path` and `query` keep the text as sent, with `%20` intact; only `query_param`
  // decodes, giving `a b`.
  EXPECT_EQ(seen->target, "/api/devices/dev-1/keys?limit=100&note=a%20b");
  EXPECT_EQ(seen->path, "/api/devices/dev-1/keys");
  EXPECT_EQ(seen->query, "limit=100&note=a%20b");
  EXPECT_EQ(seen->query_param("note"), "a b");
  EXPECT_EQ(seen->query_param("missing"), std::nullopt);
  // Header names are compared without regard to case.
  EXPECT_EQ(seen->header("x-PROOF"), "signed");
  EXPECT_EQ(seen->body, R"({"b":1,"a":2})");
  const auto json = seen->json_body();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->begin().key(), "b");  // key order as sent
}

TEST_F(PlatformSimulatorTest, LastRegisteredMatchingRouteAnswers) {
  sim_->on("GET", "/api/organizations", [](const SimRequest&) { return SimResponse::text(200, "any"); });
  sim_->on("GET", "/api/organizations?limit=100",
           [](const SimRequest&) { return SimResponse::text(200, "first page"); });
  // Both routes match this request and the later one wins; with `limit=5` only the first matches.
  EXPECT_EQ(get("/api/organizations?limit=100").body, "first page");
  EXPECT_EQ(get("/api/organizations?limit=5").body, "any");
  EXPECT_EQ(get("/api/organizations").body, "any");

  // Being newer counts for more than being specific: this route has no query condition, yet it now
  // also takes the `limit=100` request.
  sim_->on("GET", "/api/organizations", [](const SimRequest&) { return SimResponse::text(200, "override"); });
  EXPECT_EQ(get("/api/organizations?limit=100").body, "override");
}

TEST_F(PlatformSimulatorTest, UnroutedRequestsGet404AndFailingHandlers500WithJsonErrors) {
  sim_->on("GET", "/known", [](const SimRequest&) { return SimResponse::empty(204); });
  sim_->on("GET", "/throws", [](const SimRequest&) -> SimResponse { throw std::runtime_error("boom"); });
  struct Case {
    const char* method;
    const char* target;
    long status;
  };
  // A known path with the wrong method gives 404, not 405, and a trailing slash makes another
  // path.
  for (const Case& c :
       {Case{"GET", "/nowhere", 404}, Case{"DELETE", "/known", 404}, Case{"GET", "/known/", 404},
        Case{"GET", "/throws", 500}, Case{"GET", "/known", 204}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply reply = client_.perform({.method = c.method, .url = url(c.target)});
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    // A 204 response carries no body, so there is no JSON error to look for.
    if (c.status != 204) {
      // With exceptions turned off, bad JSON gives a discarded value, which fails the object check
      // and shows the body.
      const auto body = nlohmann::json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << reply.body;
      EXPECT_TRUE(body.contains("error"));
    }
  }
}

TEST_F(PlatformSimulatorTest, ScriptedAnswersGoFirstInOrderThenTheRoute) {
  sim_->on("GET", "/api/devices/{id}",
           [](const SimRequest& r) { return SimResponse::text(200, r.params.at("id")); });
  sim_->script("GET", "/api/devices/{id}", {SimAnswer::respond(SimResponse::empty(503))});
  // A second call for the same route adds to its queue and does not replace the first answer.
  sim_->script("GET", "/api/devices/{id}", {SimAnswer::respond(SimResponse::text(429, "slow down"))});
  sim_->script("GET", "/unrouted", {SimAnswer::respond(SimResponse::text(200, "scripted"))});
  // Two answers for the device route and one for `/unrouted`.
  EXPECT_EQ(sim_->pending_answers(), 3u);

  EXPECT_EQ(get("/api/devices/a").status, 503);
  const Reply second = get("/api/devices/b");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "slow down");
  // The queue is empty by now, so the registered handler answers and returns its captured id.
  const Reply third = get("/api/devices/c");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "c");
  EXPECT_EQ(get("/unrouted").body, "scripted");
  // A script alone makes no route: once its single answer is spent, the path is unknown again.
  EXPECT_EQ(get("/unrouted").status, 404);
  EXPECT_EQ(sim_->pending_answers(), 0u);
}

TEST_F(PlatformSimulatorTest, FaultsShowAsAClientSeesThem) {
  sim_->on("GET", "/api/data", [](const SimRequest&) { return SimResponse::json(200, {{"ok", true}}); });
  // 48 bytes long, so the case that cuts at half expects 24. It is also compact JSON, so parsing
  // and writing it again keeps that length.
  const std::string full_body = R"({"token":"0123456789abcdefghijklmnopqrstuvwxyz"})";
  constexpr std::size_t kHuge = 8 * 1024 * 1024;
  struct Case {
    const char* name;
    SimAnswer answer;
    CURLcode code;
    long status;
    // Unset where the size is not checked; likewise `body_parses` is unset for bodies that break
    // off.
    std::optional<std::size_t> body_size;
    std::optional<bool> body_parses;
  };
  // A dropped or truncated answer still delivers its 200, so only the transfer code shows that the
  // body is incomplete. The malformed one is a complete transfer whose content does not parse. A
  // delay without a response of its own falls through to the registered route.
  const Case cases[] = {
      {"drop", SimAnswer::drop_connection(), CURLE_PARTIAL_FILE, 200, 0, std::nullopt},
      {"truncated", SimAnswer::truncated_body(SimResponse::json(200, nlohmann::json::parse(full_body))),
       CURLE_PARTIAL_FILE, 200, full_body.size() / 2, std::nullopt},
      {"truncated at 3", SimAnswer::truncated_body(SimResponse::text(200, full_body), 3), CURLE_PARTIAL_FILE,
       200, 3, std::nullopt},
      {"malformed", SimAnswer::malformed_body(), CURLE_OK, 200, std::nullopt, false},
      {"huge", SimAnswer::huge_body(kHuge), CURLE_OK, 200, kHuge, true},
      {"delay then route", SimAnswer::delay(50ms), CURLE_OK, 200, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->script("GET", "/api/data", {c.answer});
    const Reply reply = get("/api/data");
    EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    if (c.body_size) {
      EXPECT_EQ(reply.body.size(), *c.body_size);
    }
    if (c.body_parses) {
      EXPECT_EQ(nlohmann::json::accept(reply.body), *c.body_parses);
      // The malformed body is labelled as JSON too, so a client cannot tell from the header.
      EXPECT_EQ(reply.content_type, "application/json");
    }
    // The fault hits one request only.
    const Reply after = get("/api/data");
    // Also after a broken transfer, where libcurl has to open a new connection on the same handle.
    EXPECT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.body, R"({"ok":true})");
  }
}

TEST_F(PlatformSimulatorTest, DelayedAnswerWaitsWithoutHoldingUpOtherConnections) {
  // One server thread: a delay that blocked it would stall the second client too.
  sim_ = start({.threads = 1});
  sim_->on("GET", "/fast", [](const SimRequest&) { return SimResponse::text(200, "fast"); });
  sim_->script("GET", "/slow", {SimAnswer::delay(1500ms, SimResponse::text(200, "slow"))});

  // Both variables are written by the client thread and read only after `join`, so they need no
  // lock.
  Reply slow;
  std::chrono::steady_clock::duration slow_took{};
  std::thread slow_client([&] {
    Client client;
    const auto begin = std::chrono::steady_clock::now();
    slow = client.perform({.url = url("/slow")});
    slow_took = std::chrono::steady_clock::now() - begin;
  });
  // Requests are recorded on arrival, before their delay runs out. Without this wait the fast
  // request could go first and the test would prove nothing.
  ASSERT_TRUE(sim_->wait_for_requests("GET", "/slow", 1, 5s));
  // The limit is shorter than the 1500 ms delay, so a server blocked by the slow answer would make
  // this call time out.
  const Reply fast = get("/fast", 1000ms);
  slow_client.join();

  EXPECT_EQ(fast.code, CURLE_OK) << curl_easy_strerror(fast.code);
  EXPECT_EQ(fast.body, "fast");
  EXPECT_EQ(slow.body, "slow");
  EXPECT_GE(slow_took, 1500ms);
}

TEST_F(PlatformSimulatorTest, StoppingClosesConnectionsInFlight) {
  // Longer than the client's own limit of 30 s, so the answer itself can never end the call.
  sim_->script("GET", "/slow", {SimAnswer::delay(60s)});
  Reply idle_reply = get("/idle");  // leaves a kept-alive connection open
  EXPECT_EQ(idle_reply.status, 404);
  Reply slow;
  std::thread slow_client([&] {
    Client client;
    slow = client.perform({.url = url("/slow"), .timeout = 30s});
  });
  // Ensures the request is in flight. It also means the thread has finished reading `sim_` for its
  // URL before the reset below.
  ASSERT_TRUE(sim_->wait_for_requests("GET", "/slow", 1, 5s));
  sim_.reset();
  slow_client.join();
  // The connection closed before one response byte arrived; running into the client's limit would
  // give a timeout code instead.
  EXPECT_EQ(slow.code, CURLE_GOT_NOTHING) << curl_easy_strerror(slow.code);
}

TEST_F(PlatformSimulatorTest, RecordKeepsEveryRequestAndWaitsAreBounded) {
  // Nothing has been sent yet, so the wait has to give up after its 20 ms.
  EXPECT_FALSE(sim_->wait_for_requests(1, 20ms));
  std::thread sender([this] {
    Client client;
    client.perform({.url = url("/a/1?x=1")});
    client.perform(
        {.method = "POST", .url = url("/b"), .body = "payload", .headers = {"Authorization: Bearer t"}});
    client.perform({.url = url("/a/2")});
  });
  ASSERT_TRUE(sim_->wait_for_requests(3, 10s));
  sender.join();

  // No route is registered here: unmatched requests are recorded as well, in order of arrival.
  const std::vector<SimRequest> all = sim_->requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/a/1?x=1");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].body, "payload");
  EXPECT_EQ(all[1].header("authorization"), "Bearer t");
  EXPECT_EQ(all[2].target, "/a/2");
  // Equal times are allowed, since two requests may fall on the same clock tick.
  EXPECT_LE(all[0].received_at, all[1].received_at);
  EXPECT_LE(all[1].received_at, all[2].received_at);

  // A pattern without a query ignores the request's query, so `/a/1?x=1` counts along with `/a/2`.
  const auto matching = sim_->requests_for("GET", "/a/{id}");
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_EQ(matching[1].path, "/a/2");
  EXPECT_TRUE(sim_->requests_for("GET", "/b").empty());
  // A zero timeout still succeeds, because requests already recorded are counted.
  EXPECT_TRUE(sim_->wait_for_requests("GET", "/a/{id}?x=1", 1, 0ms));
  EXPECT_FALSE(sim_->wait_for_requests("POST", "/b", 2, 20ms));

  sim_->clear_requests();
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(PlatformSimulatorTest, ConcurrentClientsKeepTheirConnectionsAndGetTheirOwnAnswers) {
  sim_->on("POST", "/echo/{client}",
           [](const SimRequest& r) { return SimResponse::text(200, r.params.at("client") + ":" + r.body); });
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 25;
  // Atomic because all client threads may add to it; the same holds for the next counter.
  std::atomic<int> wrong_answers{0};
  std::atomic<int> extra_connections{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value, since the loop changes it while the threads run.
    clients.emplace_back([&, c] {
      Client client;
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string body = std::to_string(i);
        const Reply reply =
            client.perform({.method = "POST", .url = url("/echo/" + std::to_string(c)), .body = body});
        // The answer carries the client's number and the request's body, so an answer delivered to
        // the wrong connection shows up.
        if (reply.code != CURLE_OK || reply.body != std::to_string(c) + ":" + body) ++wrong_answers;
        // The first request has to open a connection; each later one should find it still open.
        if (i > 0 && reply.new_connections != 0) ++extra_connections;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong_answers, 0);
  EXPECT_EQ(extra_connections, 0);  // keep-alive: one connection per client
  // 8 clients times 25 requests make 200, so none was lost or recorded twice.
  EXPECT_EQ(sim_->requests().size(), static_cast<std::size_t>(kClients * kRequestsEach));
}

TEST_F(PlatformSimulatorTest, OversizedRequestsAreRefusedAndTheServerCarriesOn) {
  sim_ = start({.max_request_body = 1024});
  sim_->on("POST", "/upload",
           [](const SimRequest& r) { return SimResponse::text(200, std::to_string(r.body.size())); });
  struct Case {
    const char* name;
    std::size_t body_size;
    bool chunked;
    std::size_t header_size;
    long status;
  };
  // The limit is inclusive: 1024 bytes pass and 1025 do not. The chunked cases announce no length,
  // so the server can only find the excess while reading. Headers have a limit of their own,
  // answered with 431.
  const Case cases[] = {
      {"at the limit", 1024, false, 0, 200},        {"one byte over", 1025, false, 0, 413},
      {"chunked at the limit", 1024, true, 0, 200}, {"chunked over", 200 * 1024, true, 0, 413},
      {"huge header", 10, false, 100 * 1024, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's upload in the record for the count below.
    sim_->clear_requests();
    // A new client gives each case its own connection, unaffected by how the previous refusal
    // ended.
    Client client;
    std::vector<std::string> headers;
    if (c.header_size) headers.push_back("X-Filler: " + std::string(c.header_size, 'h'));
    const Reply reply = client.perform({.method = "POST",
                                        .url = url("/upload"),
                                        .body = std::string(c.body_size, 'b'),
                                        .headers = headers,
                                        .chunked = c.chunked});
    // The client must receive the refusal as a proper response, not as a broken connection, even
    // for a body far over the limit.
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 413) {
      const auto recorded = sim_->requests_for("POST", "/upload");
      ASSERT_EQ(recorded.size(), 1u);
      // The refused request is recorded, but without the body that was too large.
      EXPECT_TRUE(recorded[0].body.empty());
    }
    // Sent through the fixture's client: the expected 404 shows the server still answers on
    // another connection.
    EXPECT_EQ(get("/anything").status, 404);
  }
}

// The child's wait status, or nullopt (after killing it) when it has not ended within `timeout`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // With WNOHANG, `waitpid` returns 0 while the child runs and its pid once it has ended, which
  // also reaps it.
  if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, 20ms)) return status;
  kill(pid, SIGKILL);
  // Blocks until the killed child is reaped, so no zombie is left behind.
  waitpid(pid, &status, 0);
  return std::nullopt;
}

TEST(PlatformSimulatorProgramTest, PrintsOriginAnswersHealthAndStopsOnSigterm) {
  int out[2];
  // The flag closes both pipe ends in the child at `execl`. The copy that `dup2` makes on standard
  // output does not inherit it and stays open.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(VELKOR_PLATFORM_SIM_PATH, VELKOR_PLATFORM_SIM_PATH, "--print-origin", static_cast<char*>(nullptr));
    // Reached only if `execl` failed. `_exit` skips the exit handlers and buffers copied from the
    // test process.
    _exit(127);
  }
  // While the parent held the write end, a child that died early would never show as end of file.
  close(out[1]);

  std::string line;
  // A bound, not a speed: a sanitizer build starting on two busy cores has been seen to take over 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A read may bring only part of the line, so pieces are gathered until the newline, end of file
  // or the deadline.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    // Waking every 100 ms lets the loop check its deadline even when the child prints nothing.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::string origin = line.substr(0, line.find('\n'));
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << line;

  Client client;
  const Reply health = client.perform({.url = origin + "/healthz", .timeout = 5s});
  EXPECT_EQ(health.code, CURLE_OK);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const std::optional<int> status = wait_for_exit(pid, 10s);
  ASSERT_TRUE(status.has_value()) << "the simulator did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  // The program must handle SIGTERM and return 0; being killed by the signal would already fail
  // the check above.
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(PlatformSimulatorProgramTest, RefusesBadArguments) {
  // One port above the largest possible 65535, one with letters after the digits and one negative.
  for (const char* bad_port : {"70000", "12ab", "-1"}) {
    SCOPED_TRACE(bad_port);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      // Hides the program's complaint from the test output.
      dup2(null, STDERR_FILENO);
      execl(VELKOR_PLATFORM_SIM_PATH, VELKOR_PLATFORM_SIM_PATH, "--port", bad_port,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::optional<int> status = wait_for_exit(pid, 10s);
    ASSERT_TRUE(status.has_value()) << "the simulator ran instead of refusing its arguments";
    ASSERT_TRUE(WIFEXITED(*status));
    // Exit code 2 means refused arguments; a program that could not be started would give 127.
    EXPECT_EQ(WEXITSTATUS(*status), 2);
  }
}

}  // namespace
}  // namespace velkor::testing
