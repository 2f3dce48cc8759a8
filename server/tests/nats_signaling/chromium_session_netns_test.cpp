// A whole remote-desktop session with headless Chromium as the viewer, through the real signaling
// handlers over nats-server: a grant minted by the platform's key, create, start, the answer and the
// candidates on their subjects, Xvfb's picture decoded in the page, then delete; and a page that goes
// away mid-session, whose session the controller ends as without transport.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "nats_signaling/session_e2e_rig.h"
#include "server/nats_signaling/session_create.h"
#include "server/nats_signaling/session_messages.h"
#include "server/nats_signaling/session_start.h"

namespace velkor::server {
namespace {

namespace e2e = e2e_testing;

SignalingHandlers chromium_session_handlers() {
  return SignalingHandlers{
      .create = handle_session_create, .start = handle_session_start, .messages = handle_session_messages};
}

// Every line of these targets, debug included, is kept for the look at what the logs give away.
constexpr std::string_view kChromiumSessionLogTargets[] = {
    kNatsSignalingLogTarget,
    kSessionLogTarget,
    kSessionHubLogTarget,
    "velkor_server::connection",
    "velkor_server::display_handler",
    "velkor_server::quality_controller",
    "velkor_bwe",
    "velkor_server::ice_nat_mapping",
    kDisplayStateTarget,
};

class ChromiumSessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::set_level(spdlog::level::debug);
    for (const auto target : kChromiumSessionLogTargets)
      common::logger(target)->set_level(spdlog::level::debug);
    try {
      rig_ = std::make_unique<e2e::SessionE2eRig>(chromium_session_handlers());
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
  void TearDown() override {
    rig_.reset();
    spdlog::set_level(spdlog::level::info);
  }

  // Creates the session with a fresh grant and starts it until Chromium has decoded `frames` frames
  // of the served screen.
  void stream(e2e::ChromiumSession& session, std::uint64_t frames) {
    grant_ = rig_->mint_grant(session.session_id());
    auto created = session.create(grant_);
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(created->accepted()) << created->error();
    EXPECT_EQ(created->session_id(), session.session_id());
    EXPECT_EQ(created->platform(), "linux");
    ASSERT_EQ(created->ice_servers_size(), 1);
    EXPECT_EQ(created->ice_servers(0).urls(0), "stun:127.0.0.1:3478");

    auto started = session.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(*started, session.session_id());
    ASSERT_TRUE(session.relay_until([&] {
      return session.chromium()->wait_decoded_frames(frames, std::chrono::milliseconds(0));
    })) << "decoded "
        << session.chromium()->video().frames_decoded << ", connection "
        << session.chromium()->connection_state() << ", host candidates " << session.host_candidates() << "\n"
        << ::testing::PrintToString(session.relay_errors()) << "\n"
        << session.chromium()->log();
    const auto video = session.chromium()->video();
    EXPECT_EQ(video.width, e2e::kE2eScreenWidth);
    EXPECT_EQ(video.height, e2e::kE2eScreenHeight);
    EXPECT_EQ(rig_->desktop->viewers(), 1U);
  }

  common::LogCapture logs_;
  std::unique_ptr<e2e::SessionE2eRig> rig_;
  std::string grant_;
};

TEST_F(ChromiumSessionNetns, ChromiumCreatesStartsStreamsAndDeletesAndTheLogsKeepItsSecrets) {
  e2e::ChromiumSession session(*rig_, "sess-e2e");
  ASSERT_NO_FATAL_FAILURE(stream(session, 30));
  EXPECT_EQ(rig_->consent->asked.load(), 1);

  auto deleted = session.remove();
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, session.session_id());
  EXPECT_TRUE(rig_->session_ids().empty());
  EXPECT_TRUE(testing::eventually([&] { return rig_->desktop->viewers() == 0; }));
  // A viewer's own delete is answered, not announced.
  session.relay_once(std::chrono::milliseconds(300));
  EXPECT_TRUE(session.ends().empty());
  const auto events = rig_->drain_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].kind, SessionLifecycleKind::kStarted);
  EXPECT_EQ(events[0].user, "Grace Hopper");
  EXPECT_EQ(events[1].kind, SessionLifecycleKind::kEnded);
  EXPECT_EQ(events[1].reason, "viewer delete");

  // The whole session at debug level: the start request was logged, yet neither side's ICE password
  // nor the grant (nor its signature alone) shows in any line.
  const auto lines = logs_.lines();
  EXPECT_TRUE(session_testing::log_has(logs_, kNatsSignalingLogTarget, "SessionStartRequest"));
  std::vector<std::string> secrets = e2e::ice_passwords(session.offer_sdp());
  const auto answer_passwords = e2e::ice_passwords(session.answer_sdp());
  ASSERT_FALSE(secrets.empty());
  ASSERT_FALSE(answer_passwords.empty());
  secrets.insert(secrets.end(), answer_passwords.begin(), answer_passwords.end());
  secrets.push_back(grant_);
  secrets.push_back(grant_.substr(grant_.rfind('.') + 1));
  for (const auto& line : lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.target << ": " << line.text;
    }
  }
}

TEST_F(ChromiumSessionNetns, APageClosedMidSessionEndsItAsWithoutTransport) {
  e2e::ChromiumSession session(*rig_, "sess-closed");
  ASSERT_NO_FATAL_FAILURE(stream(session, 10));

  session.close_page();
  // The connection goes once the page's transport is gone (at most the viewer feedback limit), and
  // the controller's sweep ends the session after its time without a connection.
  ASSERT_TRUE(session.relay_until([&] { return !session.ends().empty(); }, std::chrono::seconds(90)));
  EXPECT_EQ(session.ends().front().code(), static_cast<std::uint32_t>(SessionEndCode::kExpired));
  EXPECT_TRUE(rig_->session_ids().empty());
  EXPECT_EQ(rig_->desktop->viewers(), 0U);
  const auto events = rig_->drain_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, SessionLifecycleKind::kEnded);
}

}  // namespace
}  // namespace velkor::server
