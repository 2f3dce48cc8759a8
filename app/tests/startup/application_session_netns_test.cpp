// The program itself serving this desktop to a real viewer, on an X server of its own in a network
// namespace of its own: a viewer who must be asked raises the hidden window with the question, the pill
// shows while the session lives and shrinks after a while, and an update offered meanwhile waits for
// the session's end, then is swapped in and restarted into.
//
// (application_session_world.h: the program, the viewers and the release server.)

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "application_session_world.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ApplicationSessionTest = ApplicationSessionWorld;

TEST_F(ApplicationSessionTest, AsksRaisesShowsThePillAndUpdatesOnceTheSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(publish_recording_build(kNewVersion));
  auto watcher = SniWatcher::start(xdg("XDG_STATE_HOME") / "sni-watcher.log");
  ASSERT_TRUE(watcher) << watcher.error();
  // Any argument but the whole "--autostart" shows the window; the restart must hand it on.
  auto app = launch({"--Autostart"});
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  const auto indicator = window("Being viewed");
  ASSERT_FALSE(indicator.empty()) << app->read_log();

  // Enrolled by clicks; the daemon then serves the Instance.
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms)) << app->read_log();
  ASSERT_TRUE(enrol_by_clicks(*app));
  const std::string compute_id = enrolled()->compute_id;
  ASSERT_TRUE(eventually([&] { return instance_running(); }, kAppWait, 200ms)) << app->read_log();

  // The window took the focus at start, which checked for updates: the offer is in the tray and on the
  // machine screen.
  const std::string offered = std::string("standard 1 Update to ") + kNewVersion + " and restart";
  ASSERT_TRUE(eventually([&] { return tray_row(**watcher, offered); }, kAppWait, 200ms))
      << ::testing::PrintToString((*watcher)->layout());
  EXPECT_TRUE(eventually([&] { return consent_colour_at(kUpdateDotX, kUpdateDotY); }, kAppWait, 200ms));

  // Closed, the window hides; a viewer who is not the owner must be asked, which raises it.
  ASSERT_TRUE(x_request_close(xvfb_->display(), main));
  ASSERT_TRUE(eventually([&] { return !viewable(main); }, kAppWait, 100ms));
  auto guest = viewer("sess-guest", compute_id);
  ASSERT_TRUE(guest);
  guest->send_create(grant("sess-guest", "user-2", "Grace Hopper"));
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms)) << app->read_log();
  ASSERT_TRUE(eventually([&] { return accent_at(kAllowX, kAllowY); }, kAppWait, 200ms));
  // The question's buttons arm a moment after it shows; a click before that answers nothing.
  std::optional<session::v1::SessionCreateResponse> created;
  // Each click a pixel off the last: xdotool's synchronous move can wait out its bound on a move to
  // where the pointer already is, and a click that did not happen is made again.
  const auto asked_at = std::chrono::steady_clock::now();
  for (int click = 0; !created && std::chrono::steady_clock::now() - asked_at < kAppWait; ++click) {
    (void)x_click(xvfb_->display(), kAllowX + click % 2, kAllowY);
    created = guest->create_reply(500ms);
  }
  ASSERT_TRUE(created) << "no create reply";
  ASSERT_TRUE(created->accepted()) << created->error();
  ASSERT_TRUE(guest->start());

  // Live: the pill at the bottom right, full size, then compact; the update waits for the session.
  ASSERT_TRUE(guest->relay_until([&] { return pill_shown(indicator, 340, 56); }, kAppWait))
      << app->read_log();
  ASSERT_TRUE(guest->relay_until(
      [&] { return tray_row(**watcher, "standard 0 Update waits until the session ends"); }));
  // Even when asked to install, nothing is swapped while someone views this desktop.
  ASSERT_TRUE(
      (*watcher)->ask("click Update waits until the session ends").value_or("").starts_with("clicked "));
  ASSERT_TRUE(guest->relay_until([&] { return pill_shown(indicator, 44, 44); }, kAppWait));
  EXPECT_TRUE(still_the_build(installed_));
  EXPECT_FALSE(fs::exists(started_record()));
  EXPECT_TRUE(app->running());

  // The viewer leaves: the pill goes, and the offer can be taken.
  ASSERT_TRUE(guest->leave());
  ASSERT_TRUE(eventually([&] { return !viewable(indicator); }, kAppWait, 100ms));
  ASSERT_TRUE(eventually([&] { return tray_row(**watcher, offered); }, kAppWait, 200ms));
  ASSERT_TRUE((*watcher)
                  ->ask(std::string("click Update to ") + kNewVersion + " and restart")
                  .value_or("")
                  .starts_with("clicked "));

  // Swapped in and started in the program's place with its arguments, once the daemon has stopped.
  const auto exit = app->wait_for_exit(kAppWait);
  ASSERT_TRUE(exit) << app->read_log();
  EXPECT_EQ(exit->code, 0) << exit->describe();
  EXPECT_EQ(read_file(started_record()), "--Autostart\n");
  EXPECT_EQ(read_file(installed_), new_build_);
  // The build it replaced is kept beside it until the next start.
  EXPECT_TRUE(still_the_build(installed_.string() + ".old"));
  const auto log = read_file(xdg("XDG_STATE_HOME") / "com.velkor.desktop" / "logs" / "Velkor.log");
  EXPECT_NE(log.find("update was not applied: a Session is live, so the restart was refused"),
            std::string::npos);
}

// Wide enough for the latency stamp's strip (1536 samples).
class ApplicationSessionWideScreen : public ApplicationSessionWorld {
 public:
  ApplicationSessionWideScreen() {
    screen_width_ = 1600;
    screen_height_ = 900;
  }
};

TEST_F(ApplicationSessionWideScreen,
       WithAnEmptyLatencyStampVariableTheViewerReadsTheStampFromDecodedPictures) {
  auto app = launch({}, {{"VELKOR_LATENCY_STAMP", ""}});
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms)) << app->read_log();
  ASSERT_TRUE(enrol_by_clicks(*app));
  const auto machine = enrolled();
  ASSERT_TRUE(machine);
  ASSERT_TRUE(eventually([&] { return instance_running(); }, kAppWait, 200ms)) << app->read_log();

  // The owner is served without a question.
  auto owner = viewer("sess-owner", machine->compute_id);
  ASSERT_TRUE(owner);
  owner->send_create(grant("sess-owner", machine->owner_user_id, "Ada Lovelace"));
  const auto created = owner->create_reply();
  ASSERT_TRUE(created) << "no create reply\n" << app->read_log();
  ASSERT_TRUE(created->accepted()) << created->error();
  ASSERT_TRUE(owner->start({.kept_luma_rows = server::kLatencyBlock}));
  const auto pictures = owner->read_latency_stamps(20);
  EXPECT_EQ(pictures.read, 20U) << "viewer ICE " << owner->peer().ice_connection_state();
  // Coding may blur a picture now and then; nearly all carry the stamp.
  EXPECT_GE(pictures.stamped, 18U) << "of " << pictures.read;
  const std::string enabled = "latency stamp enabled on pad src";
  EXPECT_TRUE(eventually(
      [&] {
        return app->read_log().find(enabled) != std::string::npos ||
               read_file(log_path()).find(enabled) != std::string::npos;
      },
      kAppWait, 200ms));
}

}  // namespace
}  // namespace velkor::testing
