// The machine description against the platform simulator: the reader of each answer the platform may
// give, one request per run, and no description of an earlier run or identity after a clear.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "common/log.h"
#include "desktop_core/machine_description.h"
#include "runtime/runtime.h"
#include "testing/platform_fault_texts.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::desktop_core {
namespace {

// Upper bound on each wait for a coroutine; past it run_description_task throws, so a hung task
// fails its test instead of blocking the run.
constexpr auto kDescribeWait = std::chrono::seconds(30);
constexpr const char* kDescribeLogTarget = "velkor_desktop_core::description";

template <class T>
T run_description_task(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  // The task runs on the runtime's own threads while the test thread blocks on the future, so call
  // this from the test thread only. An exception thrown inside the task comes out again at get().
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(kDescribeWait) != std::future_status::ready)
    throw std::runtime_error("task did not end");
  return future.get();
}

void join_description(runtime::Runtime& rt, runtime::JoinHandle<void> handle) {
  // The ASSERT below returns from this helper alone: after a failed join the calling test goes on
  // to its own checks.
  auto joined = run_description_task(rt, handle.join());
  ASSERT_TRUE(joined) << joined.error().message;
}

// Matches on the target first, so a line another component logs during the capture cannot satisfy
// a check.
bool logged_containing(const common::LogCapture& logs, std::string_view text) {
  for (const auto& line : logs.lines()) {
    if (line.target == kDescribeLogTarget && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// What the simulator tells about the cmp-1 that SetUp adds. The owner is the one part that varies
// between cases, hence the parameter.
MachineDescription research_machine(std::optional<MachineOwner> owner) {
  return MachineDescription{
      {"cmp-1", "Machine cmp-1"}, {"org-1", "Analytical Engines"}, {"ws-1", "Research"}, std::move(owner)};
}

const MachineOwner kAda{"user-1", "Ada Lovelace", "ada@example.com"};

// Gives each test a runtime, a simulator serving the identity route and one known compute. The
// describers made here share handle_, which is where a description outlives the run that read it.
class MachineDescriptionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    {
      // The simulator's state is guarded by this mutex; the scope ends the lock before the routes
      // are registered over the same state.
      std::lock_guard lock(platform_.mutex);
      platform_.api_origin = sim_->origin();
      add_compute("cmp-1", "token-1", "user-1");
    }
    testing::register_identity_routes(*sim_, platform_);
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    // Failed reads are logged at debug level, so the log checks need the logger to let that level
    // through.
    common::logger(kDescribeLogTarget)->set_level(spdlog::level::debug);
  }

  // Holds platform_.mutex.
  void add_compute(const std::string& id, const std::string& token, const std::string& owner) {
    // The two empty strings are the public key and the session id, which the identity tests do not
    // use. Adding an id a second time replaces its record.
    platform_.computes[id] = testing::SimCompute{id, "org-1", "ws-1", "", "", owner, 1, 0, token};
  }

  void set_mode(testing::SimIdentityMode mode) {
    std::lock_guard lock(platform_.mutex);
    platform_.machine_identity.mode = mode;
  }

  std::size_t identity_requests() {
    std::lock_guard lock(platform_.mutex);
    return platform_.machine_identity.requests;
  }

  void describe_with(const std::string& token) {
    // Builds a new describer for each call, so what one call leaves for the next is in handle_.
    // Joining before returning lets the caller read handle_->current() straight away.
    join_description(rt_, MachineDescriber(api_, handle_).on_api_token(rt_.executor(), token));
  }

  // Declared first and so destroyed last, after the client and the simulator.
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  client_core::ApiClient api_;
  std::shared_ptr<MachineDescriptionHandle> handle_ = std::make_shared<MachineDescriptionHandle>();
};

struct DescriptionCase {
  std::string name;
  testing::SimIdentityMode mode;
  // Written into the record of cmp-1 before the run; empty makes the simulator answer without an
  // owner.
  std::string owner_user_id;
  // nullopt means that the answer is unusable, which also turns on the two log checks;
  // error_prefix is not looked at otherwise.
  std::optional<MachineDescription> expected;
  // The start of the debug line's error for an answer that gives no description (as the log line
  // quotes it).
  std::string error_prefix;
};

TEST_F(MachineDescriptionWorld, ReadsEachAnswerOfThePlatform) {
  using Mode = testing::SimIdentityMode;
  // A missing owner and a null owner both still give a description, while a compute without its id
  // gives none. In the prefixes, the source text \\\" stands for a backslash and a quote, because
  // the log line escapes the quotes inside the error it quotes.
  const std::vector<DescriptionCase> cases{
      {"full", Mode::kFull, "user-1", research_machine(kAda), ""},
      {"owner key missing", Mode::kFull, "", research_machine(std::nullopt), ""},
      {"owner null", Mode::kNoOwner, "user-1", research_machine(std::nullopt), ""},
      {"compute without id", Mode::kBadBody, "user-1", std::nullopt,
       "machine identity protocol error: invalid response body: compute: missing field `id`"},
      {"404", Mode::kNotFound, "user-1", std::nullopt,
       "machine identity denied (HTTP 404): this API does not serve the route: "
       "{\\\"code\\\":\\\"not_found\\\""},
      {"503", Mode::kUnavailable, "user-1", std::nullopt,
       "machine identity transport error: HTTP 503 Service Unavailable: {\\\"code\\\":\\\"unavailable\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each row: with the description of the "full" row still in place, the next
    // run would find it and send no request.
    handle_ = std::make_shared<MachineDescriptionHandle>();
    {
      std::lock_guard lock(platform_.mutex);
      platform_.machine_identity.mode = c.mode;
      platform_.computes["cmp-1"].owner_user_id = c.owner_user_id;
    }
    // Drops the requests of earlier rows, so the count of one below belongs to this row.
    sim_->clear_requests();
    common::LogCapture logs;

    describe_with("token-1");

    EXPECT_EQ(handle_->current(), c.expected);
    if (!c.expected) {
      EXPECT_TRUE(logged_containing(logs, "could not read this machine's name; retrying on the next token"));
      EXPECT_TRUE(logged_containing(logs, c.error_prefix));
    }
    const auto sent = sim_->requests_for("GET", "/api/compute/identity");
    ASSERT_EQ(sent.size(), 1u);
    // Compares the target as sent, which shows that no query string was added.
    EXPECT_EQ(sent[0].target, "/api/compute/identity");
    EXPECT_EQ(sent[0].header("Authorization"), std::optional<std::string>("Bearer token-1"));
    EXPECT_TRUE(sent[0].body.empty());
  }
}

TEST_F(MachineDescriptionWorld, InterfaceFormNamesEveryMemberInOrder) {
  // An unknown machine is written as null, and so is a missing owner inside a known one: the owner
  // key is kept, not left out. Comparing whole strings also fixes the order of the members.
  EXPECT_EQ(machine_description_interface_json(std::nullopt), "null");
  EXPECT_EQ(machine_description_interface_json(research_machine(kAda)),
            R"({"compute":{"id":"cmp-1","name":"Machine cmp-1"},)"
            R"("organization":{"id":"org-1","name":"Analytical Engines"},)"
            R"("workspace":{"id":"ws-1","name":"Research"},)"
            R"("owner":{"userId":"user-1","displayName":"Ada Lovelace","email":"ada@example.com"}})");
  EXPECT_EQ(machine_description_interface_json(research_machine(std::nullopt)),
            R"({"compute":{"id":"cmp-1","name":"Machine cmp-1"},)"
            R"("organization":{"id":"org-1","name":"Analytical Engines"},)"
            R"("workspace":{"id":"ws-1","name":"Research"},"owner":null})");
}

TEST_F(MachineDescriptionWorld, ReaderRefusesWrongTypesAndKeepsNoExtraKeys) {
  const auto parse = [](const char* text) { return parse_machine_description(nlohmann::json::parse(text)); };
  const std::string refs = R"("compute":{"id":"c","name":"C"},"organization":{"id":"o","name":"O"},)"
                           R"("workspace":{"id":"w","name":"W"})";
  // The three references alone are accepted, so the rows below that add an owner to them fail
  // because of that owner.
  EXPECT_TRUE(parse(("{" + refs + "}").c_str()));
  // In order: an id that is null, no workspace, an owner without an email, an owner that is a
  // string, and a top level that is an array. A broken owner rejects the whole answer; it does not
  // count as having no owner.
  const std::vector<std::string> unusable{
      R"({"compute":{"id":null,"name":"C"},"organization":{"id":"o","name":"O"},"workspace":{"id":"w","name":"W"}})",
      R"({"compute":{"id":"c","name":"C"},"organization":{"id":"o","name":"O"}})",
      "{" + refs + R"(,"owner":{"userId":"u","displayName":"U"}})",
      "{" + refs + R"(,"owner":"u"})",
      R"([1,2,3,4])",
  };
  for (const auto& bad : unusable) {
    EXPECT_FALSE(parse(bad.c_str())) << bad;
  }
}

TEST_F(MachineDescriptionWorld, OneRequestPerRunAndFailuresAskAgainOnTheNextToken) {
  set_mode(testing::SimIdentityMode::kUnavailable);
  describe_with("token-1");
  EXPECT_EQ(handle_->current(), std::nullopt);

  set_mode(testing::SimIdentityMode::kFull);
  // Two fresh tokens at once: the second task finds the first one's description.
  MachineDescriber describer(api_, handle_);
  // Both tasks are started before either is joined, so they may overlap; the second must still
  // send nothing of its own.
  auto first = describer.on_api_token(rt_.executor(), "token-1");
  auto second = describer.on_api_token(rt_.executor(), "token-1");
  join_description(rt_, std::move(first));
  join_description(rt_, std::move(second));
  describe_with("token-1");

  EXPECT_EQ(handle_->current(), research_machine(kAda));
  // One request for the unavailable answer and one for the first task after it; the second task
  // and the last call find the description, so 1 + 1 + 0 + 0 = 2.
  EXPECT_EQ(identity_requests(), 2u);
}

TEST_F(MachineDescriptionWorld, ClearedDescriptionIsAskedForAgain) {
  describe_with("token-1");
  ASSERT_TRUE(handle_->current());
  // Subscribes once the description is there, so the change seen below is the one made by the
  // clear.
  auto receiver = handle_->subscribe();

  run_description_task(rt_, handle_->clear());
  EXPECT_EQ(receiver.try_changed(), std::optional<bool>(true));
  EXPECT_EQ(handle_->current(), std::nullopt);

  describe_with("token-1");
  EXPECT_EQ(handle_->current(), research_machine(kAda));
  EXPECT_EQ(identity_requests(), 2u);
}

TEST_F(MachineDescriptionWorld, TaskOfAnEarlierIdentityNeverPublishes) {
  // The old identity's token is handed out, then the person signs out and enrols another machine.
  const auto old_generation = handle_->generation();
  run_description_task(rt_, handle_->clear());
  {
    std::lock_guard lock(platform_.mutex);
    add_compute("cmp-2", "token-2", "user-1");
  }

  // Calls the task directly, since on_api_token takes no generation from its caller.
  run_description_task(rt_, describe_machine(api_, handle_, "token-1", old_generation));
  EXPECT_EQ(handle_->current(), std::nullopt);
  EXPECT_EQ(identity_requests(), 0u) << "a task of an ended generation asks nothing";

  describe_with("token-2");
  ASSERT_TRUE(handle_->current());
  // The simulator still knows cmp-1 too; the bearer token decides which machine is described.
  EXPECT_EQ(handle_->current()->compute.id, "cmp-2");
}

// The platform having a bad minute on the identity route: each fault leaves the description unknown
// with its debug line and one request, and the next token describes the machine.
class MachineDescriptionFaultTest : public MachineDescriptionWorld {};

TEST_F(MachineDescriptionFaultTest, EachFaultLeavesNoDescriptionAndTheNextTokenAsksAgain) {
  client_core::HttpClientOptions quick;
  // Far below kDescribeWait, so a request that gets no answer ends as an error within the test's
  // own wait.
  quick.request_timeout = std::chrono::milliseconds(300);
  auto api = client_core::build_api_client(sim_->origin(), quick);
  ASSERT_TRUE(api);
  api_ = std::move(*api);
  // Counts across all rows, as the requests are not cleared here; each row therefore compares with
  // its own starting count.
  const auto requests = [&] { return sim_->requests_for("GET", "/api/compute/identity").size(); };
  for (const auto fault : testing::kSimFaults) {
    SCOPED_TRACE(testing::sim_fault_name(fault));
    // The previous row ended with a description. Left in place, it would keep the next run from
    // asking, and the fault would stay queued.
    run_description_task(rt_, handle_->clear());
    const std::size_t before = requests();
    // Applies to one request only, so the second describe_with in this row gets the ordinary
    // answer.
    sim_->fail_next("GET", "/api/compute/identity", fault);
    common::LogCapture logs;
    describe_with("token-1");
    EXPECT_EQ(handle_->current(), std::nullopt);
    const std::string line =
        common::log_fields("could not read this machine's name; retrying on the next token",
                           {{"error", testing::machine_error_text(fault)}});
    const auto lines = logs.lines();
    // Exactly one line in the whole capture, from whatever target: a fault adds no warning next to
    // the debug line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, common::LogLevel::kDebug);
    if (testing::machine_error_is_whole(fault)) {
      EXPECT_EQ(lines[0].text, line);
    } else {
      // When only the start of the error text is known, the expected line loses its last
      // character, the closing quote, and serves as a prefix.
      EXPECT_TRUE(lines[0].text.starts_with(line.substr(0, line.size() - 1))) << lines[0].text;
    }
    // One more request, not several: a failed run does not retry by itself, and the next token
    // brings the count to before + 2.
    EXPECT_EQ(requests(), before + 1);

    describe_with("token-1");
    EXPECT_EQ(handle_->current(), research_machine(kAda));
    EXPECT_EQ(requests(), before + 2);
  }
}

}  // namespace
}  // namespace velkor::desktop_core
