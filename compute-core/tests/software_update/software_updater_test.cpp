/*
 * Drives a SoftwareUpdater end to end against a simulated platform server, with a shell script in
 * a temporary directory standing in for the installed program. The usual path is publish a signed
 * release, claim a request, then poll until a restart is requested or the expected reports arrive,
 * because a claim returns before the installation it starts has finished. The server and the test
 * share the platform state, which is read and changed under its mutex. Tests adjust the update
 * target before the first use of the updater, since that use constructs it. Failures are judged by
 * the reported error, the log, the unchanged program file and the absence of leftover files.
 */
#include "software_update/software_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "compute_core/software_update/update_install.h"
#include "runtime/runtime.h"
#include "support/file_text.h"
#include "testing/eventually.h"
#include "testing/platform_simulator.h"
#include "testing/process.h"
#include "testing/release_signer.h"
#include "testing/scoped_env.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr auto kUpdateWait = 30s;
constexpr const char* kRunning = "velkor 1.0.0";
constexpr const char* kComputeToken = "token-1";

using test_support::read_text;

// The script ignores its arguments, so it answers a version query like a real program. The text
// sits between single quotes in the shell line, so it must not contain a single quote itself.
std::string program_printing(const std::string& output) {
  return "#!/bin/sh\nprintf '%s\\n' '" + output + "'\n";
}

// Matches only the start of a line, because the error text after the prefix differs from case to
// case.
bool logged(const common::LogCapture& logs, std::string_view prefix) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& line) { return line.text.starts_with(prefix); });
}

// One signing key for the suite: making it runs minisign.
std::string g_key_dir;
// Must be released before the directory its keys were created in is removed.
std::unique_ptr<testing::ReleaseSigner> g_signer;

// The members are public because the lambdas in the failure table call publish and edit_catalog
// from outside the class.
class SoftwareUpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "velkor-release-keys-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    g_key_dir = pattern;
    auto signer = testing::ReleaseSigner::create(g_key_dir);
    ASSERT_TRUE(signer) << signer.error();
    g_signer = std::make_unique<testing::ReleaseSigner>(std::move(*signer));
  }
  static void TearDownTestSuite() {
    g_signer.reset();
    fs::remove_all(g_key_dir);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velkor-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before its mode changes and before it is run.
    std::ofstream(program(), std::ios::binary) << program_printing(kRunning);
    fs::permissions(program(), fs::perms(0755));

    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    testing::register_release_routes(*sim_, platform_);
    {
      // The server is already running and its routes work on this state, hence the lock even
      // during setup.
      std::lock_guard lock(platform_.mutex);
      platform_.api_origin = sim_->origin();
      platform_.computes["cmp-1"] =
          testing::SimCompute{"cmp-1", "org-1", "ws-1", "", "ses-1", "", 1, 0, kComputeToken};
    }
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api);
    api_ = *api;

    // The initialisers are positional, so a new member in the middle of UpdateTarget would shift
    // them. The version must agree with kRunning: it is the installed version that requests are
    // compared with.
    target_ = UpdateTarget{"velkor",
                           "Velkor",
                           "velkor",
                           "1.0.0",
                           sim_->origin(),
                           "",
                           g_signer->public_key_base64(),
                           "install the release by hand"};
    options_.program_path = program();
  }

  void TearDown() override {
    // Tests the pointer rather than calling updater(), which would construct one just to stop it.
    // Stopping comes first so that no update work is left running when the server and the
    // directory go away.
    if (updater_) {
      run(updater_->stop());
      updater_.reset();
    }
    // The routes refer to platform_, which is declared after sim_ and would be destroyed before
    // it, so the server is shut down explicitly here.
    sim_.reset();
    fs::remove_all(dir_);
  }

  fs::path program() const { return dir_ / "velkor"; }

  // Built on first use so that a test can still change target_ and options_. Such changes belong
  // before the first claim, restart_signal or other call that goes through here.
  SoftwareUpdater& updater() {
    if (!updater_)
      updater_ = std::make_unique<SoftwareUpdater>(target_, options_, rt_.executor(), rt_.blocking());
    return *updater_;
  }

  // Blocks the test thread until the coroutine ends, and get() rethrows an exception that escaped
  // it. On a timeout the ASSERT leaves only this function: the failure is recorded, but the
  // calling test goes on.
  void run(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(rt_.executor(), std::move(work), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(kUpdateWait), std::future_status::ready);
    done.get();
  }

  // Returns when the claim pass is over, not when the update is installed, so callers poll for the
  // outcome.
  void claim(const std::string& request_id, const std::string& version) {
    std::optional<RequestedUpdate> request = RequestedUpdate{request_id, version};
    run(updater().claim(std::move(request), api_, kComputeToken));
  }

  // Publishes `version` with one artifact for this machine holding `bytes`, signed unless told not to.
  void publish(const std::string& version, const std::string& bytes) {
    // The signature covers exactly the published bytes. Tests that need a faulty catalog publish a
    // good one first and then alter it with edit_catalog.
    auto signature = g_signer->sign(bytes);
    ASSERT_TRUE(signature) << signature.error();
    // Asks the updater's own platform detection, so the artifact matches whatever machine runs the
    // tests.
    const auto platform = running_artifact_platform();
    testing::publish_sim_release(platform_, version,
                                 {{"velkor", platform.platform, platform.arch, bytes, *signature}});
  }

  // Lets a test change the published catalog of `version`.
  void edit_catalog(const std::string& version, const std::function<void(nlohmann::ordered_json&)>& edit) {
    std::lock_guard lock(platform_.mutex);
    // at() throws for a version that was not published, so publish must come first. The callback
    // runs with the lock held and must not call reports(), which takes it too.
    edit(platform_.releases.catalogs.at(version));
  }

  std::vector<nlohmann::ordered_json> reports() {
    // Returns a copy made under the lock, so the caller can inspect it while the server keeps
    // recording.
    std::lock_guard lock(platform_.mutex);
    return platform_.releases.reports;
  }

  bool wait_for_reports(std::size_t count) {
    // Waits for at least this many. Callers check the exact number afterwards, so a surplus report
    // is noticed instead of hanging the wait.
    return testing::eventually([&] { return reports().size() >= count; }, kUpdateWait);
  }

  // Directory order is unspecified, which does no harm here because the tests expect a single
  // entry. A leftover staging file or saved previous program would show up as a second one.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    return found;
  }

  // Declared first and therefore destroyed last, after the updater that runs on its executor.
  runtime::Runtime rt_{2, 4};
  fs::path dir_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  client_core::ApiClient api_;
  UpdateTarget target_;
  SoftwareUpdaterOptions options_;
  std::unique_ptr<SoftwareUpdater> updater_;
};

// ordered_json objects compare equal only with their keys in the same order, so the recorded
// reports must carry the fields in this order. Passing nullptr yields an explicit JSON null, not a
// missing key.
nlohmann::ordered_json report(const char* request_id, const char* status, nlohmann::ordered_json error) {
  return {{"protocolVersion", 1}, {"requestId", request_id}, {"status", status}, {"error", std::move(error)}};
}

TEST_F(SoftwareUpdaterTest, InstallsASignedReleaseThenClaimsNothingMore) {
  // The release origin comes from the override variable when it is set.
  target_.default_release_origin = "http://127.0.0.1:9";
  // The default origin now points away from the simulator, so the installation can succeed only
  // through the variable. Both are set before the first updater() call.
  target_.origin_variable = "VELKOR_TEST_RELEASE_ORIGIN";
  testing::ScopedEnv origin(target_.origin_variable, sim_->origin());
  publish("1.2.3", program_printing("velkor 1.2.3"));
  // Taken before the claim, so that the later has_changed() covers the change made by the
  // installation.
  auto restart = updater().restart_signal();

  claim("req-1", "1.2.3");
  ASSERT_TRUE(testing::eventually([&] { return updater().restart_requested(); }, kUpdateWait));
  EXPECT_TRUE(restart.has_changed());
  EXPECT_EQ(read_text(program()), program_printing("velkor 1.2.3"));
  EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0755));
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});
  const auto catalogs = sim_->requests_for("GET", "/downloads/{catalog}");
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0].path, "/downloads/v1.2.3.json");

  // The platform still shows the request until the restarted program reports: no second claim.
  claim("req-1", "1.2.3");
  // Success itself is not reported by this updater, so "installing" stays the only report. A
  // second claim would have added another one and fetched the catalog again.
  EXPECT_EQ(reports(), std::vector<nlohmann::ordered_json>{report("req-1", "installing", nullptr)});
  EXPECT_EQ(sim_->requests_for("GET", "/downloads/{catalog}").size(), 1u);
}

TEST_F(SoftwareUpdaterTest, AClaimWaitsForTheRunningTask) {
  publish("1.2.3", program_printing("velkor 1.2.3"));
  // Holds the first update in its download long enough for the second claim to arrive while it is
  // still running.
  sim_->script("GET", "/downloads/files/{name}", {testing::SimAnswer::delay(500ms)});
  claim("req-1", "1.2.3");
  claim("req-1", "1.2.3");
  ASSERT_TRUE(testing::eventually([&] { return updater().restart_requested(); }, kUpdateWait));
  EXPECT_EQ(reports().size(), 1u);
}

// Plain function pointers are enough because the lambdas capture nothing. The error is a function,
// not a string, since one message contains the processor of the running machine.
struct FailureCase {
  const char* name;
  // Arranges the release server for the request of "1.2.3".
  void (*arrange)(SoftwareUpdaterTest&);
  // The start of the reported error.
  std::string (*error)();
};

// Without this, GoogleTest would print the raw bytes of the struct, which are pointers and say
// nothing about the case.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kNewProgram = program_printing("velkor 1.2.3");

const FailureCase kFailureCases[] = {
    {"SignatureOverOtherBytes",
     [](SoftwareUpdaterTest& t) {
       t.publish("1.2.3", kNewProgram);
       // A genuine signature by the right key, but over the program with one more byte. The key
       // matches, so only the comparison with the content can refuse it.
       const auto other = g_signer->sign(kNewProgram + "#").value_or("");
       t.edit_catalog("1.2.3", [&](auto& catalog) { catalog["artifacts"][0]["signature"] = other; });
     },
     [] {
       return std::string(
           "signature verification failed; the downloaded binary is NOT the one the release was "
           "built with and was not installed: the signature does not match the file");
     }},
    {"DigestInUpperCase",
     [](SoftwareUpdaterTest& t) {
       t.publish("1.2.3", kNewProgram);
       t.edit_catalog("1.2.3", [](auto& catalog) {
         std::string digest = catalog["artifacts"][0]["sha256"];
         // The digest keeps its value and changes only in letter case, which shows that it is
         // compared as exact text. The cast is needed because toupper is undefined for negative
         // char values.
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         catalog["artifacts"][0]["sha256"] = digest;
       });
     },
     [] { return std::string("sha256 mismatch: expected "); }},
    {"OnlyAnotherProcessor",
     [](SoftwareUpdaterTest& t) {
       t.publish("1.2.3", kNewProgram);
       t.edit_catalog("1.2.3", [](auto& catalog) { catalog["artifacts"][0]["arch"] = "riscv64"; });
     },
     [] { return "release v1.2.3 has no Velkor binary for linux-" + running_artifact_platform().arch; }},
    {"Unsigned",
     [](SoftwareUpdaterTest& t) {
       t.publish("1.2.3", kNewProgram);
       t.edit_catalog("1.2.3", [](auto& catalog) { catalog["artifacts"][0].erase("signature"); });
     },
     [] {
       return std::string(
           "release v1.2.3 carries no Velkor signature (it predates Velkor signing) and cannot be "
           "installed by the updater; use the install script instead");
     }},
    {"CatalogOfAnotherVersion",
     [](SoftwareUpdaterTest& t) {
       t.publish("1.2.3", kNewProgram);
       // The catalog is still served under the name for 1.2.3 and only its content says 1.2.4, so
       // the updater has to compare the version inside the document too.
       t.edit_catalog("1.2.3", [](auto& catalog) { catalog["version"] = "1.2.4"; });
     },
     [] { return std::string("the release catalog version differs from the requested version"); }},
    {"NoCatalog", [](SoftwareUpdaterTest&) {},
     [] { return std::string("cannot fetch the release catalog: the server answered HTTP 404"); }},
    {"StagedCopyReportsAnotherVersion",
     [](SoftwareUpdaterTest& t) { t.publish("1.2.3", program_printing("velkor 1.2.4")); },
     [] { return std::string("installed binary reports v1.2.4, expected v1.2.3"); }},
    // Answers as expected only under its staging name: the installed file fails its check.
    {"InstalledFileReportsAnotherVersion",
     [](SoftwareUpdaterTest& t) {
       // Under the staging name the pattern matches and the script prints 1.2.3, so the staged
       // check passes. Once installed as "velkor" it falls to the second branch and prints 9.9.9,
       // so the check after replacement fails and the previous program must come back.
       t.publish("1.2.3",
                 "#!/bin/sh\ncase \"$(basename \"$0\")\" in .velkor-update-check-*) echo 'velkor 1.2.3';; "
                 "*) echo 'velkor 9.9.9';; esac\n");
     },
     [] { return std::string("installed binary reports v9.9.9, expected v1.2.3"); }},
};

class SoftwareUpdateFailure : public SoftwareUpdaterTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SoftwareUpdateFailure, LeavesTheProgramAndIsReportedOnce) {
  GetParam().arrange(*this);
  common::LogCapture logs;

  claim("req-1", "1.2.3");
  // One report for the claim and one for the failure.
  ASSERT_TRUE(wait_for_reports(2));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], report("req-1", "installing", nullptr));
  EXPECT_EQ(sent[1]["status"], "failed");
  const std::string error = sent[1]["error"].get<std::string>();
  // The reported error holds at most 240 bytes, so a longer expected text has to be cut at the
  // same place before the prefix comparison.
  EXPECT_THAT(error, StartsWith(GetParam().error().substr(0, 240)));
  EXPECT_LE(error.size(), 240u);
  EXPECT_TRUE(logged(logs, "compute software update failed error="));
  EXPECT_EQ(read_text(program()), program_printing(kRunning));
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});
  EXPECT_FALSE(updater().restart_requested());
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, SoftwareUpdateFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftwareUpdaterTest, IgnoresRequestsThatAreNotNewerStableReleasesOncePerRequest) {
  common::LogCapture logs;
  // In turn: the installed version itself, an older one, a pre-release, one with build metadata,
  // one with a leading "v", a word and an empty text.
  const std::vector<std::string> targets = {"1.0.0",  "0.9.9", "1.2.3-rc.1", "1.2.3+build.5", "v1.2.3",
                                            "latest", ""};
  // The contract carries one request at a time, seen by pass after pass.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Seven targets claimed three times each make 21 passes but must give only seven warnings, one
    // per request id.
    for (int pass = 0; pass < 3; ++pass) claim("req-" + std::to_string(i), targets[i]);
  }
  run(updater().claim(std::nullopt, api_, kComputeToken));
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("ignoring a compute update that is not a newer stable release")) ++warnings;
  }
  EXPECT_EQ(warnings, targets.size());
  EXPECT_TRUE(logs.contains(
      "ignoring a compute update that is not a newer stable release version=1.2.3-rc.1 installed=1.0.0",
      "velkor_compute_core::software_update"));
  // Ignored requests are not reported to the platform either: the server sees no request at all.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(SoftwareUpdaterTest, AFailedClaimStartsNothingAndIsMadeAgain) {
  publish("1.2.3", program_printing("velkor 1.2.3"));
  // Only the first PUT gets the scripted 503. The claim is the "installing" report itself, so a
  // refused claim leaves no report and must not lead to a download.
  sim_->script("PUT", "/api/compute/software-update",
               {testing::SimAnswer::respond(testing::SimResponse::json(503, {{"code", "unavailable"}}))});
  common::LogCapture logs;
  claim("req-1", "1.2.3");
  EXPECT_TRUE(sim_->requests_for("GET", "/downloads/{catalog}").empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(logged(logs, "compute update claim failed error="));

  // The same request id must be accepted again, because a claim that failed does not count as
  // made.
  claim("req-1", "1.2.3");
  ASSERT_TRUE(testing::eventually([&] { return updater().restart_requested(); }, kUpdateWait));
  EXPECT_EQ(reports(), std::vector<nlohmann::ordered_json>{report("req-1", "installing", nullptr)});
}

TEST_F(SoftwareUpdaterTest, StopAbandonsADownloadAndLeavesTheProgram) {
  publish("1.2.3", program_printing("velkor 1.2.3"));
  // The delay is well above the 10s allowed for stop below, so a stop that waited for the download
  // would fail that check. It is also shorter than kUpdateWait, so run() would not time out first.
  sim_->script("GET", "/downloads/files/{name}", {testing::SimAnswer::delay(20s)});
  claim("req-1", "1.2.3");
  // Makes sure that the download is under way; an earlier stop would not test abandoning it.
  ASSERT_TRUE(sim_->wait_for_requests("GET", "/downloads/files/{name}", 1, kUpdateWait));
  const auto asked = std::chrono::steady_clock::now();
  run(updater().stop());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  // Still only the "installing" report: an abandoned update is not reported as failed.
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(read_text(program()), program_printing(kRunning));
  EXPECT_FALSE(updater().restart_requested());
  // A stopped updater claims nothing.
  claim("req-2", "1.2.3");
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace velkor::compute_core
