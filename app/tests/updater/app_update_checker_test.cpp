// The updater against the simulated release server over HTTPS, with packages signed by minisign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "client_core/command_error.h"
#include "runtime/spawn.h"
#include "testing/eventually.h"
#include "updater_world.h"

namespace velkor::app::updater::testing {
namespace {

using client_core::CommandError;
using client_core::ErrorCode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velkor::testing::SimResponse;
using Phase = UpdateState::Phase;

using UpdateCheck = UpdaterWorld;
using UpdateInstall = UpdaterWorld;
using UpdatePhases = UpdaterWorld;
using UpdateTiming = UpdaterWorld;

const std::string kPackageUrlPath = "/client/updater/files/{name}";
// The route for a package whose answer a test holds back, so that it can act while the download is
// under way.
const std::string kHeldPackagePath = "/client/updater/files/held";

// Runs one check per row with a fresh checker and compares the published state: an offer, no
// offer, or a failure. The rows cover both manifest layouts, versions that are not newer, broken
// answers and endpoints that are refused or cannot be reached.
TEST_F(UpdateCheck, PublishesWhatTheReleaseServerAnswers) {
  // Only a value to put in manifests: this test checks for releases and does not install, so
  // nothing is fetched from it.
  const std::string url = "https://127.0.0.1:9/p.zip";
  struct Case {
    const char* name;
    std::optional<SimResponse> answer;  // none: no manifest for the target (404)
    std::optional<std::string> endpoint;
    std::optional<std::string> version;
    // Unset means the check is expected to succeed, with or without an offer.
    std::optional<ErrorCode> code;
    // Matched as a part of the failure's detail, so an empty text accepts any wording.
    std::string detail;
  };
  // The running version is 1.1.0, so an equal or lower one is no offer. A leading v is dropped, as
  // "v1.2.0" is published as "1.2.0". A 204 counts as a successful check and its unparsable body
  // is ignored, while a 404 is a failure and not a sign that nothing is new.
  const std::vector<Case> cases = {
      {"flat form", SimResponse::json(200, manifest("v1.2.0", url, "c2ln")), {}, "1.2.0", {}, ""},
      {"platforms form", SimResponse::json(200, manifest("1.2.0", url, "c2ln", false)), {}, "1.2.0", {}, ""},
      {"no content", SimResponse::text(204, "{not json"), {}, {}, {}, ""},
      {"same version", SimResponse::json(200, manifest("1.1.0", url, "c2ln")), {}, {}, {}, ""},
      {"lower version", SimResponse::json(200, manifest("v1.0.7", url, "c2ln")), {}, {}, {}, ""},
      {"not found",
       std::nullopt,
       {},
       {},
       ErrorCode::unexpectedServerResponse,
       "Could not fetch a valid release JSON from the remote"},
      {"server error",
       SimResponse::json(500, {{"error", "boom"}}),
       {},
       {},
       ErrorCode::unexpectedServerResponse,
       "Could not fetch a valid release JSON from the remote"},
      {"bad json",
       SimResponse::text(200, "{\"version\":", "application/json"),
       {},
       {},
       ErrorCode::unexpectedServerResponse,
       "at line 1 column"},
      {"no entry for the target",
       SimResponse::json(200, {{"version", "1.2.0"},
                               {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", "s"}}}}}}),
       {},
       {},
       ErrorCode::unexpectedServerResponse,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"plain http endpoint",
       std::nullopt,
       sim_->origin() + "/client/updater/{{target}}/latest.json",
       {},
       ErrorCode::unexpectedServerResponse,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"nobody listening",
       std::nullopt,
       "https://127.0.0.1:1/client/updater/{{target}}/latest.json",
       {},
       ErrorCode::offline,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The simulated server shares this state, hence the lock. Clearing it keeps the previous
      // row's manifest from answering a row that expects 404.
      std::lock_guard lock(sim_state_.mutex);
      sim_state_.app_releases.manifests.clear();
    }
    if (c.answer) answer_manifest(*c.answer);
    auto options = this->options();
    if (c.endpoint) options.settings.endpoint = *c.endpoint;
    auto checker = make_checker(std::move(options));
    run(checker->check());

    const UpdateState state = checker->state();
    EXPECT_EQ(state.phase, Phase::kIdle);
    EXPECT_EQ(state.version, c.version);
    // The pending release, which install uses, must be there exactly when a version is published.
    EXPECT_EQ(checker->pending().has_value(), c.version.has_value());
    if (c.code) {
      ASSERT_TRUE(state.failure);
      EXPECT_EQ(state.failure->code, *c.code);
      EXPECT_THAT(state.failure->detail, HasSubstr(c.detail));
      // The time records successful checks only, so a first check that fails leaves it unset.
      EXPECT_EQ(state.last_checked_unix_ms, std::nullopt);
    } else {
      EXPECT_EQ(state.failure, std::nullopt);
      EXPECT_EQ(state.last_checked_unix_ms, clock_->unix_ms());
    }
  }
  // The headers are read from the earliest request, which the first row made. The User-Agent
  // carries the running version and not the offered one.
  const auto requests = sim_->requests_for("GET", "/client/updater/linux-x86_64/latest.json");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Accept"), "application/json");
  EXPECT_EQ(requests.front().header("User-Agent"), "velkor-desktop-updater/1.1.0");
}

TEST_F(UpdateCheck, AnOfferSurvivesAFailedRecheckAndGoesWhenTheReleaseDoes) {
  LogRecorder logs;
  auto checker = make_checker(options());
  answer_manifest(200, manifest("1.2.0", "https://127.0.0.1:9/p.zip", "c2ln"));
  run(checker->check());
  ASSERT_EQ(checker->state().version, "1.2.0");
  const auto first_checked = checker->state().last_checked_unix_ms;

  // Moves time on so that a failed check that wrongly updated the last-checked time would show a
  // different value.
  clock_->advance(std::chrono::seconds(10));
  answer_manifest(SimResponse::empty(404));
  run(checker->check());
  UpdateState state = checker->state();
  EXPECT_EQ(state.version, "1.2.0");
  EXPECT_EQ(state.notes, "Faster and calmer.");
  // With an offer standing, a failed check is only logged: the published state keeps its version,
  // notes and time, and shows no failure.
  EXPECT_EQ(state.failure, std::nullopt);
  EXPECT_EQ(state.last_checked_unix_ms, first_checked);
  EXPECT_TRUE(checker->pending());

  // Unlike the 404, a 204 is a valid answer saying there is nothing to offer, so the offer is
  // withdrawn and the time moves forward.
  answer_manifest(SimResponse::empty(204));
  run(checker->check());
  state = checker->state();
  EXPECT_EQ(state.version, std::nullopt);
  EXPECT_EQ(state.notes, std::nullopt);
  EXPECT_EQ(state.last_checked_unix_ms, clock_->unix_ms());
  EXPECT_FALSE(checker->pending());

  const std::string target = "velkor_desktop_app_lib::updater";
  // Compares the whole log in order, two lines for each of the three checks, so an extra or
  // missing line fails the test too.
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(target + "|info|checking for updates target=linux-x86_64",
                  target + "|info|update available version=1.2.0",
                  target + "|info|checking for updates target=linux-x86_64",
                  target + "|warning|update re-check failed, keeping the offer: Could not fetch a valid "
                           "release JSON from the remote",
                  target + "|info|checking for updates target=linux-x86_64",
                  target + "|info|no update available, this is the published version"));
}

// Follows a release from check to running build: the zip is downloaded, its signature verified,
// the binary swapped and the new one started. The build is a script that writes its arguments to a
// file, so that file proves it really ran.
TEST_F(UpdateInstall, SwapsInTheSignedBuildAndStartsItWithTheOriginalArguments) {
  const auto record = scratch_->path() / "started";
  const std::string build = recording_script(record);
  // The unrelated README comes first in the archive, so the binary has to be found by name and not
  // by position.
  publish_release("1.2.0", zip_archive({{"README", "read me"}, {"velkor-desktop", build}}));
  // One argument contains a space, which shows below whether arguments are passed on one by one or
  // joined and split again.
  run_restarted_with_ = std::vector<std::string>{"--autostart", "two words"};
  auto checker = make_checker(options());
  run(checker->check());
  ASSERT_EQ(checker->state().version, "1.2.0");

  const auto installed_ok = run(checker->install());
  ASSERT_TRUE(installed_ok) << installed_ok.error().detail;
  EXPECT_EQ(installed(), build);
  EXPECT_EQ(restarted_, std::vector<std::filesystem::path>{executable_});
  // A successful install does not go back to idle, unlike the failed ones in the tests below.
  EXPECT_EQ(checker->state().phase, Phase::kInstalling);
  // The running build stays until the new one removes it.
  EXPECT_THAT(install_dir_names(), ElementsAre("velkor-desktop", "velkor-desktop.old"));
  std::ifstream old(executable_.string() + ".old");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), kOldBuild);
  std::ifstream started(record);
  // One argument per line: "two words" stayed a single argument.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(started), {}), "--autostart\ntwo words\n");
  const auto downloads = sim_->requests_for("GET", kPackageUrlPath);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(downloads[0].header("User-Agent"), "velkor-desktop-updater/1.1.0");
}

// Whatever is wrong with the package, install returns an error, the old binary is untouched, no
// extra file is left beside it and the offer remains for another attempt.
TEST_F(UpdateInstall, ABadPackageLeavesTheBinaryAndTheOfferAlone) {
  const std::string build = recording_script(scratch_->path() / "started");
  const std::string package = zip_archive({{"velkor-desktop", build}});
  struct Case {
    const char* name;
    std::string package;
    // Empty means the row's package gets a valid signature, so that the row fails on the package's
    // content or size and not on its signature.
    std::string signature;
    ErrorCode code;
    std::string detail;
    // Only the size row lowers this bound; the others run with the normal limit.
    std::size_t max_bytes = kMaxPackageBytes;
  };
  // The first row has the right key and the right bytes, but its signed comment names 1.3.0 while
  // the manifest announces 1.2.0, so an authentic package of another version is refused with a
  // code of its own. In the last row the package has over 8192 bytes against a bound of 4096,
  // which is reported as a download failure.
  const std::vector<Case> cases = {
      {"signed for another version", package, sign(package, {.trusted_comment = "version:1.3.0"}),
       ErrorCode::unexpected,
       "The update was signed for version 1.3.0 but the update endpoint announced version 1.2.0."},
      {"signed by another key", package, other_signer_->sign(package).value_or(""),
       ErrorCode::updateUnverified, ""},
      {"signature of other bytes", package, sign(package + " "), ErrorCode::updateUnverified, ""},
      {"signature not base64", package, "%%%", ErrorCode::updateUnverified, "invalid base64"},
      {"signature not a document", package, "c2lnbmF0dXJl", ErrorCode::updateUnverified, ""},
      {"zip without the build", zip_archive({{"other", build}}), "", ErrorCode::updateNotApplied,
       "binary for the current target not found in the archive"},
      {"neither executable nor zip", build, "", ErrorCode::updateNotApplied, "invalid updater binary format"},
      {"larger than the bound", package + std::string(8192, 'x'), "", ErrorCode::offline,
       "larger than 4096 bytes", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index in the vector gives each package its own path, p-0, p-1 and so on, so no row
    // can be served another row's file.
    const std::string url = serve_package(std::string("p-") + std::to_string(&c - cases.data()), c.package);
    const std::string signature = c.signature.empty() ? sign(c.package) : c.signature;
    answer_manifest(200, manifest("1.2.0", url, signature));
    auto options = this->options();
    options.max_package_bytes = c.max_bytes;
    auto checker = make_checker(std::move(options));
    run(checker->check());
    ASSERT_EQ(checker->state().version, "1.2.0");

    const auto result = run(checker->install());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().detail;
    EXPECT_THAT(result.error().detail, HasSubstr(c.detail));
    const UpdateState state = checker->state();
    EXPECT_EQ(state.phase, Phase::kIdle);
    // The same error is returned to the caller and published, so watchers see what the caller
    // sees.
    EXPECT_EQ(state.failure, result.error());
    EXPECT_EQ(state.version, "1.2.0");
    EXPECT_TRUE(checker->pending());
    EXPECT_EQ(installed(), kOldBuild);
    EXPECT_THAT(install_dir_names(), ElementsAre("velkor-desktop"));
  }
  // Checked once after the loop, since one restart in any row would leave an entry here.
  EXPECT_TRUE(restarted_.empty());
}

// The version in the signed comment is compared only if there is one. It may carry a leading v,
// and a comment without a version, or the one minisign writes itself, is accepted.
TEST_F(UpdateInstall, AcceptsSignaturesThatNameTheVersionOrNone) {
  const std::string build = recording_script(scratch_->path() / "started");
  const std::string package = zip_archive({{"velkor-desktop", build}});
  for (const std::optional<std::string>& comment :
       {std::optional<std::string>("timestamp:1\tversion:v1.2.0"), std::optional<std::string>("timestamp:1"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(comment.value_or("minisign's own comment"));
    // The previous pass installed the new build. Without writing the old one back, the comparison
    // at the end would hold even if this pass installed nothing.
    std::ofstream(executable_, std::ios::binary | std::ios::trunc) << kOldBuild;
    answer_manifest(
        200, manifest("1.2.0", serve_package("p", package), sign(package, {.trusted_comment = comment})));
    auto checker = make_checker(options());
    run(checker->check());
    const auto result = run(checker->install());
    EXPECT_TRUE(result) << result.error().detail;
    EXPECT_EQ(installed(), build);
  }
}

// The check succeeds, because the manifest is fine; the added "-gone" turns the package address
// into one that is not served. The download fails before the signature matters.
TEST_F(UpdateInstall, ADownloadAnswering404IsOffline) {
  answer_manifest(200, manifest("1.2.0", serve_package("missing", "x") + "-gone", "c2ln"));
  auto checker = make_checker(options());
  run(checker->check());
  const auto result = run(checker->install());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (CommandError{ErrorCode::offline, "`Download request failed with status: 404 Not Found`"}));
  EXPECT_EQ(checker->state().failure, result.error());
  EXPECT_EQ(installed(), kOldBuild);
}

// An install that is refused before it starts returns its error but publishes nothing, unlike one
// that fails on the way. The two refusals are having no offer and having a live session.
TEST_F(UpdateInstall, RefusalsLeaveTheStateAlone) {
  LogRecorder logs;
  auto checker = make_checker(options());
  auto watch = checker->watch();
  EXPECT_EQ(run(checker->install()).error(),
            (CommandError{ErrorCode::updateNotApplied, "no update has been found to install"}));
  // The tray's task has no caller to return an error to, so the same refusal appears as a warning
  // in the log.
  run(checker->tray_install_task());
  EXPECT_THAT(logs.lines(),
              Contains("velkor_desktop_app_lib|warning|update was not applied: no update has been "
                       "found to install"));

  publish_release("1.2.0", zip_archive({{"velkor-desktop", "new"}}));
  run(checker->check());
  // The check has just published the offer. Marking it as seen means that has_changed below
  // reports only what the refused install did.
  watch.mark_seen();
  go_live();
  EXPECT_EQ(run(checker->install()).error(), (CommandError{ErrorCode::updateWaitsForSession,
                                                           "a Session is live, so the restart was refused"}));
  EXPECT_FALSE(watch.has_changed());
  // The session is tested before the download, so a refused install costs no traffic.
  EXPECT_TRUE(sim_->requests_for("GET", kPackageUrlPath).empty());
}

// Liveness is tested again after the download: a session that was not there at the start still
// prevents the swap and the restart.
TEST_F(UpdateInstall, ASessionThatStartsDuringTheDownloadStopsTheSwap) {
  HeldAnswer download;
  offer_held_release(download, "new build");
  auto checker = make_checker(options());
  run(checker->check());

  auto installing = start(checker->install());
  // Waits until the download request has reached the server, so that the session surely begins
  // after the first liveness test and before the package arrives.
  ASSERT_TRUE(sim_->wait_for_requests("GET", kHeldPackagePath, 1, kTaskLimit));
  go_live();
  download.release();
  // The bounded wait turns an install that hangs into a failed assertion; get() alone would block
  // the test run.
  ASSERT_EQ(installing.wait_for(kTaskLimit), std::future_status::ready);
  const auto result = installing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::updateWaitsForSession);
  EXPECT_EQ(checker->state().phase, Phase::kIdle);
  EXPECT_EQ(installed(), kOldBuild);
  EXPECT_THAT(install_dir_names(), ElementsAre("velkor-desktop"));
  EXPECT_TRUE(restarted_.empty());
}

// The failure comes after the swap, so install has to undo it: the old build is back under its own
// name and no .old copy remains beside it.
TEST_F(UpdateInstall, ABuildThatCannotStartIsTakenBack) {
  publish_release("1.2.0", zip_archive({{"velkor-desktop", "new build"}}));
  // Makes the fixture's restart fail with this text, which install passes on unchanged as the
  // detail.
  restart_failure_ = "cannot start: exec format error";
  auto checker = make_checker(options());
  run(checker->check());
  const auto result = run(checker->install());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CommandError{ErrorCode::updateNotApplied, "cannot start: exec format error"}));
  EXPECT_EQ(installed(), kOldBuild);
  EXPECT_THAT(install_dir_names(), ElementsAre("velkor-desktop"));
}

// Keeps a check and an install open at the same moment by holding their answers at the server, and
// tests each pairing: check under check, install under check, install under install and check
// under install.
TEST_F(UpdatePhases, ChecksAndInstallsDoNotOverlap) {
  HeldAnswer download;
  offer_held_release(download, "new build");
  auto checker = make_checker(options());
  run(checker->check());

  // A check held at the release server: a second check returns at once without asking.
  HeldAnswer release;
  sim_->on("GET", "/client/updater/{target}/latest.json",
           release.handler(SimResponse::json(200, manifest("1.3.0", "https://127.0.0.1:9/n", "c2ln"))));
  auto checking = start(checker->check());
  // The first request came from the check above, so the second one is the held check, now known to
  // be waiting for its answer.
  ASSERT_TRUE(sim_->wait_for_requests("GET", "/client/updater/{target}/latest.json", 2, kTaskLimit));
  run(checker->check());
  // Still two, so the extra check returned without a request, and the phase still belongs to the
  // held one.
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(checker->state().phase, Phase::kChecking);

  // An install may start under that check; a second one is refused, and so is a check.
  auto installing = start(checker->install());
  // The held download shows that the install has passed its own checks and is fetching the
  // package, so the phase and the refusals below are tested in the middle of an install.
  ASSERT_TRUE(sim_->wait_for_requests("GET", kHeldPackagePath, 1, kTaskLimit));
  EXPECT_EQ(checker->state().phase, Phase::kInstalling);
  EXPECT_EQ(run(checker->install()).error(),
            (CommandError{ErrorCode::updateNotApplied, "An update is already being installed."}));

  // The check ending meanwhile keeps the installing phase; its new offer does not touch the copy
  // being installed.
  release.release();
  ASSERT_EQ(checking.wait_for(kTaskLimit), std::future_status::ready);
  checking.get();
  EXPECT_EQ(checker->state().phase, Phase::kInstalling);
  // The new offer is published even during the install; only the phase is left to the install.
  EXPECT_EQ(checker->state().version, "1.3.0");
  run(checker->check());
  // A check during an install returns without asking the server, so the count has not moved.
  EXPECT_EQ(manifest_requests(), 2u);

  download.release();
  ASSERT_EQ(installing.wait_for(kTaskLimit), std::future_status::ready);
  const auto result = installing.get();
  EXPECT_TRUE(result) << result.error().detail;
  // The held package of the first offer was installed, although 1.3.0 had replaced it in the
  // published state by then.
  EXPECT_EQ(installed(), "new build");
}

// Steps the manual clock through four waits of the loop, checking each deadline to the second and
// that a request follows it and does not come before it.
TEST_F(UpdateTiming, TheLoopChecksAfterAMinuteThenHourly) {
  answer_manifest(SimResponse::empty(204));
  auto checker = make_checker(options());
  auto loop = runtime::spawn(runtime_->executor(), checker->update_loop());
  // The random source gives the largest draw: 59 s, then 3599 s.
  const std::chrono::seconds waits[] = {std::chrono::seconds(119), std::chrono::seconds(7199),
                                        std::chrono::seconds(3600), std::chrono::seconds(3600)};
  std::size_t checks = 0;
  for (const auto wait : waits) {
    // One sleeper together with the expected count means the previous check is over and the loop
    // waits again. Advancing the clock earlier could move time before the new timer is set and
    // shift its deadline.
    ASSERT_TRUE(velkor::testing::eventually(
        [&] { return clock_->sleeper_count() == 1 && manifest_requests() == checks; }));
    ASSERT_EQ(clock_->next_deadline(), clock_->now() + wait);
    // Stops one second short to show that no check comes early; the last second then sets it off.
    clock_->advance(wait - std::chrono::seconds(1));
    EXPECT_EQ(manifest_requests(), checks);
    clock_->advance(std::chrono::seconds(1));
    ++checks;
    ASSERT_TRUE(velkor::testing::eventually([&] { return manifest_requests() == checks; }));
  }
  // The loop uses the checker, so it is aborted and waited for before the checker goes out of
  // scope.
  loop.abort();
  run(loop.join());
}

// The limit includes its end: 299 s after the last check a focus does nothing, and at exactly 300
// s it checks again. With no check so far, a focus checks at once.
TEST_F(UpdateTiming, FocusChecksWhenNoneBeganInFiveMinutes) {
  answer_manifest(SimResponse::empty(204));
  auto checker = make_checker(options());
  EXPECT_EQ(checker->last_check(), std::nullopt);
  run(checker->focus_update_check());
  EXPECT_EQ(manifest_requests(), 1u);
  // The clock has not moved during the check, so the recorded time equals the current one.
  EXPECT_EQ(checker->last_check(), clock_->now());

  clock_->advance(std::chrono::seconds(299));
  run(checker->focus_update_check());
  // The skipped focus must not count as a check. If it reset the time, the focus one second later
  // would be skipped as well.
  EXPECT_EQ(manifest_requests(), 1u);
  clock_->advance(std::chrono::seconds(1));
  run(checker->focus_update_check());
  EXPECT_EQ(manifest_requests(), 2u);
}

}  // namespace
}  // namespace velkor::app::updater::testing
