// The HTTP engine against the platform simulator: TLS verification, connection reuse across clients,
// the unix-socket route, streamed bodies with back-pressure, the header bound, refused transfers, and
// that no transfer needs a thread of the blocking pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "client_core/http_client.h"
#include "client_core/platform_request.h"
#include "common/json.h"
#include "runtime/runtime.h"
#include "testing/platform_simulator.h"

namespace velkor::client_core {
namespace {

using namespace std::chrono_literals;
using testing::SimAnswer;
using testing::SimResponse;

// A ceiling, not a delay: the waits return as soon as the result is there. It has to stay above
// the 45 s connect timeout of the authority test, or that test would throw "task hung" before the
// refusal arrives.
constexpr auto kBoundedWait = 60s;

// Gives each test a fresh simulator with a GET /hello route and a run time to send from. The test
// thread blocks on futures while the run time's threads drive the transfers.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start_simulator({}); }

  // SetUp starts a plain simulator; a test that needs other options calls this again. The old
  // simulator is destroyed before the new one starts, and its routes and recorded requests go with
  // it. When the start fails, sim_ stays null.
  void start_simulator(testing::PlatformSimulator::Options options) {
    sim_.reset();
    auto sim = testing::PlatformSimulator::start(options);
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    sim_->on("GET", "/hello", [](const testing::SimRequest&) { return SimResponse::text(200, "hello"); });
  }

  static std::shared_ptr<const HttpClient> client(HttpClientOptions options = {}) {
    auto made = HttpClient::create(std::move(options));
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }

  // Bridges a coroutine to the blocking test thread. It must not be called from a thread of
  // runtime_, which would then wait for work it is meant to do itself. An exception inside the
  // task is rethrown here by get().
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    // get() alone would block without limit, so the bounded wait comes first and a hang turns into
    // a failed test.
    if (future.wait_for(kBoundedWait) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
  }

  // Sets the URL alone, so the method is the default of HttpRequest; the /hello route, registered
  // for GET, answers it.
  std::expected<HttpResponse, HttpError> get(const std::shared_ptr<const HttpClient>& http, std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return await(http->send(std::move(request)));
  }

  // Declared first, destroyed last: the engine lives in the run time's io_context.
  runtime::Runtime runtime_{2};
  std::unique_ptr<testing::PlatformSimulator> sim_;
};

TEST_F(HttpClientTest, HttpsIsTrustedOnlyThroughTheGivenAuthority) {
  // The system's store is a bundle of some 140 certificates, read at each handshake: under a slow
  // allocation unwinder (the sanitizer build's default) that alone takes seconds, so the refusal gets
  // time to arrive.
  HttpClientOptions system_store;
  // Below the 60 s of kBoundedWait, so the engine's own time-out would be reported before await()
  // gives up.
  system_store.connect_timeout = std::chrono::seconds(45);
  const auto untrusted = get(client(system_store), sim_->https_origin() + "/hello");
  ASSERT_FALSE(untrusted);
  // Looking for the word keeps a time-out or a refused connection from passing as a certificate
  // refusal.
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();

  HttpClientOptions trusting;
  trusting.ca_file = sim_->ca_file();
  // Server and path are the same as in the refused request; only ca_file differs, so the success
  // is owed to the given authority.
  const auto trusted = get(client(trusting), sim_->https_origin() + "/hello");
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hello");
  // The name checked is the URL's: the certificate names 127.0.0.1 and localhost, nothing else.
  const auto localhost =
      get(client(trusting), "https://localhost:" + std::to_string(sim_->https_port()) + "/hello");
  EXPECT_TRUE(localhost) << localhost.error().text();
}

TEST_F(HttpClientTest, ClientsOfOneRunTimeShareConnections) {
  HttpClientOptions trusting;
  trusting.ca_file = sim_->ca_file();
  for (const std::string& origin : {sim_->origin(), sim_->https_origin()}) {
    SCOPED_TRACE(origin);
    // The count below is per origin: without this the second pass would find 3 + 3 = 6 requests.
    sim_->clear_requests();
    const auto first = client(trusting);
    const auto second = client(trusting);
    // The requests run one after another, so the connection is idle again when the next one
    // starts. The second client must pick up what the first left open, and the first must find it
    // again afterwards.
    for (const auto& http : {first, second, first}) {
      const auto answer = get(http, origin + "/hello");
      ASSERT_TRUE(answer) << answer.error().text();
    }
    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
  }
}

// The server reads each request whole, acts on it and closes a kept-alive connection before answering.
// A copy sent again would be acted on twice: a POST or PATCH arrives once and fails; an idempotent
// request still rides the kept connection and may be sent again.
TEST_F(HttpClientTest, ARequestThatMayNotBeRepeatedIsSentOnceWhenItsConnectionCloses) {
  HttpClientOptions trusting;
  trusting.ca_file = sim_->ca_file();
  const auto http = client(trusting);
  struct Case {
    std::string method;
    // Whether a second copy may go out after the connection closed without an answer.
    bool repeatable;
  };
  const std::vector<Case> cases = {{"POST", false}, {"PATCH", false}, {"GET", true}, {"PUT", true}};
  for (const std::string& origin : {sim_->origin(), sim_->https_origin()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(origin + " " + c.method);
      // The route is what a second copy meets. The scripted answer is used up first, so a repeated
      // GET sees the close, then "done", while a repeated POST would wrongly succeed.
      sim_->on(c.method, "/once", [](const testing::SimRequest&) { return SimResponse::text(200, "done"); });
      sim_->clear_requests();
      // Leaves a kept-alive connection behind. Without it there would be no reused connection for
      // the server to close, and the case would not arise.
      const auto warm = get(http, origin + "/hello");
      ASSERT_TRUE(warm) << warm.error().text();
      sim_->script(c.method, "/once", {SimAnswer::close_unanswered()});

      HttpRequest request;
      request.method = c.method;
      request.url = origin + "/once";
      if (c.method != "GET") request.body = R"({"n":1})";
      const auto answer = await(http->send(std::move(request)));

      const auto requests = sim_->requests();
      // Index 0 is the warm-up and index 1 the first copy of the request under test, so at least
      // two must have arrived before they are compared.
      ASSERT_GE(requests.size(), 2u);
      const auto sent = sim_->requests_for(c.method, "/once");
      if (c.repeatable) {
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->body, "done");
        EXPECT_EQ(requests[1].connection, requests[0].connection) << "the kept connection is used";
        // One copy met the close and one was answered. Only these methods have their connection
        // checked; for POST and PATCH the test fixes the number of copies, not the connection they
        // use.
        EXPECT_EQ(sent.size(), 2u);
      } else {
        EXPECT_FALSE(answer) << "answered " << answer->status;
        EXPECT_EQ(sent.size(), 1u);
      }
      // A repeated PUT has to carry its whole body again, so every copy is compared and not just
      // the first.
      if (c.method != "GET") {
        for (const auto& arrived : sent) EXPECT_EQ(arrived.body, R"({"n":1})");
      }
      // Shows that the scripted close was really used, and leaves nothing queued for the next
      // case.
      EXPECT_EQ(sim_->pending_answers(), 0u);
    }
  }
}

TEST_F(HttpClientTest, AUnixSocketCarriesTheRequestsOfItsClient) {
  char pattern[] = "/tmp/velkor-http-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and the
  // path is built from it only afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  testing::PlatformSimulator::Options options;
  options.unix_socket = (dir / "engine.sock").string();
  // Passed by copy, since the socket path in options is needed again for the client below.
  start_simulator(options);

  HttpClientOptions through_socket;
  through_socket.unix_socket_path = options.unix_socket;
  // The host and port of the URL name the Host header only: nothing listens on port 9.
  const auto answer = get(client(through_socket), "http://localhost:9/hello");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "hello");
  ASSERT_EQ(sim_->requests().size(), 1u);
  EXPECT_EQ(sim_->requests()[0].header("Host"), "localhost:9");
  // The simulator goes before the directory that holds its socket.
  sim_.reset();
  std::filesystem::remove_all(dir);
}

// A receiver that refuses every `every`-th piece once and reports each refusal to the test thread.
class PausingReceiver {
 public:
  // `every` must be above zero because take() divides by it. With 1, each piece is refused once
  // and accepted when it comes again.
  explicit PausingReceiver(std::size_t every) : every_(every) {}

  // Runs on the engine's side while the test thread waits. With every_ = 3, pieces 1 and 2 are
  // kept and the third is refused, which puts the count back to 2. Delivered again it makes 3, but
  // the flag lets it pass and is cleared; the next refusal is at 6. Nothing is stored on a
  // refusal, so the engine has to deliver the same bytes again.
  HttpBodyFlow take(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Only noted here; the test thread asserts on it once the transfer is over.
    if (paused_) called_while_paused_ = true;
    if (++pieces_ % every_ == 0 && !refused_this_piece_) {
      // pieces_ counts accepted pieces, so a refusal is taken back. Otherwise the repeated piece
      // would count as a fourth and shift every later refusal.
      --pieces_;
      refused_this_piece_ = true;
      paused_ = true;
      ++pauses_;
      changed_.notify_all();
      return HttpBodyFlow::kPause;
    }
    refused_this_piece_ = false;
    received_.append(bytes);
    return HttpBodyFlow::kContinue;
  }

  // Waits (10 s at most) for the next refusal and lets the transfer read on; false when the transfer
  // ended instead.
  bool resume_after_pause(HttpBodyStream& stream, std::future<std::expected<HttpResponse, HttpError>>& done) {
    std::unique_lock lock(mutex_);
    // 200 slices of 50 ms make the 10 s. The wait is sliced because the end of the transfer
    // completes the future but does not notify changed_, so `done` has to be polled in between.
    for (int slice = 0; slice < 200 && !paused_; ++slice) {
      if (done.wait_for(0s) == std::future_status::ready) return false;
      changed_.wait_for(lock, 50ms, [&] { return paused_; });
    }
    // Reached without a pause when the time ran out, which the caller sees as false too.
    if (!paused_) return false;
    // Cleared before resume(): the next piece may arrive at once, and take() would otherwise
    // record it as a call during a pause.
    paused_ = false;
    // take() needs this mutex, on whichever thread the resumed delivery runs, so it is not held
    // across resume().
    lock.unlock();
    stream.resume();
    return true;
  }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  bool called_while_paused() const {
    std::lock_guard lock(mutex_);
    return called_while_paused_;
  }

 private:
  const std::size_t every_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pieces_ = 0;
  // True from a refusal until the same piece is accepted, so that no piece is refused twice.
  bool refused_this_piece_ = false;
  // True from a refusal until resume_after_pause() lets the transfer go on; no call of take() is
  // expected in between.
  bool paused_ = false;
  bool called_while_paused_ = false;
  int pauses_ = 0;
  std::string received_;
};

TEST_F(HttpClientTest, AStreamedBodyWaitsForItsReceiverAndLosesNothing) {
  // Far over the bound of a read body, which a stream does not have.
  constexpr std::size_t kSize = 6 * 1024 * 1024;
  sim_->script("GET", "/stream", {SimAnswer::huge_body(kSize)});
  // The stream's callback refers to this object, so it has to outlive the transfer.
  PausingReceiver receiver(3);
  auto stream =
      std::make_shared<HttpBodyStream>([&](std::string_view bytes) { return receiver.take(bytes); });
  HttpRequest request;
  request.url = sim_->origin() + "/stream";
  // The request shares the stream; the test keeps its own handle to call resume() on it.
  request.body_stream = stream;
  const auto http = client();
  // Spawned directly and not through await(), because the test thread has to stay free to resume
  // the transfer.
  auto done =
      boost::asio::co_spawn(runtime_.executor(), http->send(std::move(request)), boost::asio::use_future);

  // Each round answers one refusal. The loop ends when the transfer is done or no refusal comes in
  // time; the count only bounds it.
  for (int i = 0; i < 10'000 && receiver.resume_after_pause(*stream, done); ++i) {
  }
  ASSERT_EQ(done.wait_for(kBoundedWait), std::future_status::ready);
  const auto answer = done.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body_state, HttpResponse::Body::kComplete) << answer->body_error;
  EXPECT_TRUE(answer->body.empty());
  // At least three refusals: with every third piece refused, the third one falls on piece 9, so
  // the body must have come in many pieces.
  EXPECT_GT(receiver.pauses(), 2);
  EXPECT_FALSE(receiver.called_while_paused());
  const std::string received = receiver.received();
  // A refused piece that was dropped would make this too short, and one stored twice too long. The
  // strict parse adds that the pieces still form one whole document.
  ASSERT_EQ(received.size(), kSize);
  EXPECT_TRUE(common::parse_json_strict(received, kSize).has_value());
}

TEST_F(HttpClientTest, AnErrorAnswerIsReadNotStreamed) {
  sim_->script("GET", "/stream", {SimAnswer::respond(SimResponse::json(500, {{"message", "engine broke"}}))});
  // A plain int is enough: it is read only after await() has taken the result from the future,
  // which orders it after any callback.
  int pieces = 0;
  HttpRequest request;
  request.url = sim_->origin() + "/stream";
  request.body_stream = std::make_shared<HttpBodyStream>([&](std::string_view) {
    ++pieces;
    return HttpBodyFlow::kContinue;
  });
  const auto answer = await(client()->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 500);
  // The body lands in the answer although a stream was given, so a caller can read the error
  // message as usual.
  EXPECT_EQ(answer->body, R"({"message":"engine broke"})");
  EXPECT_EQ(pieces, 0);
}

TEST_F(HttpClientTest, RefusedTransfersSayWhy) {
  SimResponse bloated = SimResponse::text(200, "x");
  // 80 values of 1000 bytes are 80,000 bytes, over the bound of 65,536, while each header alone is
  // far below it. The sum is what gets refused.
  for (int i = 0; i < 80; ++i) bloated.headers.add("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  sim_->script("GET", "/bloated", {SimAnswer::respond(bloated)});
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // a part of the client's text
  };
  // The long URL has 9 + 9,000,000 characters, more than the 8,000,000 libcurl accepts for a
  // string option, so it fails while being set and no connection is tried.
  const std::vector<Case> cases = {
      {"headers over the bound", sim_->origin() + "/bloated", "answer headers exceed 65536 bytes"},
      {"another scheme", "file:///etc/hostname", "file"},
      {"a URL curl will not even take", "http://h/" + std::string(9'000'000, 'a'), "cannot set the URL"},
      {"no URL at all", "", "URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(client(), c.url);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text().find(c.error), std::string::npos) << answer.error().text();
  }
}

TEST_F(HttpClientTest, PerformWorksOutsideTheRunTime) {
  HttpRequest request;
  request.url = sim_->origin() + "/hello";
  // Called as a plain blocking function: no coroutine, no executor and no io_context of the
  // fixture take part.
  const auto answer = client()->perform(std::move(request));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "hello");
}

TEST(HttpEngineTest, APlatformCallCompletesWhileEveryBlockingThreadIsBusy) {
  auto sim = testing::PlatformSimulator::start();
  ASSERT_TRUE(sim) << sim.error();
  (*sim)->on("GET", "/api/thing", [](const testing::SimRequest&) {
    return SimResponse::json(200, {{"v", 1}});
  });
  // The pool size, the number of jobs and the awaited value of `busy` belong together: all are 8,
  // and a smaller number of jobs would leave a thread free.
  runtime::Runtime runtime(2, 8);

  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;
  bool release = false;
  // Reports that it runs, then occupies its thread until released. The wait gives up the mutex, so
  // the other jobs can get in; its time limit lets the threads end even if no release comes.
  const auto hold_a_thread = [&] {
    std::unique_lock lock(mutex);
    ++busy;
    changed.notify_all();
    changed.wait_for(lock, kBoundedWait, [&] { return release; });
  };
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 8; ++i) {
    auto job = runtime.blocking().run(hold_a_thread);
    jobs.push_back(boost::asio::co_spawn(runtime.executor(), std::move(job), boost::asio::use_future));
  }
  {
    std::unique_lock lock(mutex);
    // The call may start only when all eight jobs run at the same time; otherwise it could succeed
    // on a blocking thread that was still free.
    ASSERT_TRUE(changed.wait_for(lock, kBoundedWait, [&] { return busy == 8; }));
  }

  auto api = build_api_client((*sim)->origin());
  ASSERT_TRUE(api);
  const auto decode = [](const nlohmann::json& json) -> std::expected<std::int64_t, std::string> {
    auto value = common::required_field<std::int64_t>(json, "v");
    if (!value) return std::unexpected(value.error().text());
    return *value;
  };
  auto call = platform_request(*api, PlatformCall{"GET", "/api/thing", std::nullopt, std::nullopt}, decode);
  auto answer = boost::asio::co_spawn(runtime.executor(), std::move(call), boost::asio::use_future);
  // Kept in a variable and not asserted yet, because the jobs must be released first: they use the
  // mutex, the condition variable and the flags of this function by reference.
  const bool completed = answer.wait_for(kBoundedWait) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a job that has just tested the flag and is about to sleep cannot
    // miss the change.
    release = true;
  }
  changed.notify_all();
  // All jobs are finished before any assertion below can leave the function and destroy what they
  // refer to.
  for (auto& job : jobs) job.wait();
  ASSERT_TRUE(completed);
  const auto value = answer.get();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, 1);
}

}  // namespace
}  // namespace velkor::client_core
