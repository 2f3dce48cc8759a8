// Encoder changes through the session-message handler against a real nats-server: admission by the
// encoder gate and the other viewers, the change carried out with the test standing in for desktop
// capture, and every way it can fail putting the screen state back.

#include <gtest/gtest.h>

#include "nats_signaling/session_messages_rig.h"
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
namespace mt = messages_testing;

// Calling mutable_openh264() is what names the encoder; its own settings stay at their defaults.
EncoderConf openh264_change_settings(std::uint32_t bitrate) {
  EncoderConf conf;
  conf.set_bitrate(bitrate);
  conf.mutable_openh264();  // codec left unset: H.264
  return conf;
}

// The codec is a parameter so that a test can make it disagree with the vp9enc member the preset
// selects.
EncoderConf vp9_change_settings(remote_desktop::v1::Codec codec = remote_desktop::v1::CODEC_VP9) {
  EncoderConf conf = encoder_preset(EncoderConf::kVp9);
  conf.set_bitrate(3000);
  conf.set_codec(codec);
  return conf;
}

// Gives the index the screen state should hold once a change to this element is admitted. It is
// looked up because the catalogue's order is not fixed by these tests.
std::uint32_t catalogue_position(std::string_view element) {
  const auto candidates = encoder_candidates();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (encoder_name(candidates[i]) == element) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

// Capture runs openh264enc at 60 frames per second for the viewers.
struct EncoderRig : mt::MessagesRig {
  EncoderRig() {
    capture_test::ensure_gstreamer();
    record_active_encoder(kCodecH264, true, 30, "openh264enc");
    set_screen_state(kBefore);
  }
  // Refused and failed changes are compared with this whole value. Its rate of 60 and its set
  // codec differ from what an openh264 change writes (30 and unspecified), so a state that was not
  // put back shows up.
  static constexpr ScreenState kBefore{
      .index = 0, .rate = 60, .encoder_index = 3, .codec = kCodecH264, .monitor = 0};
};

// One rig goes through a refusal, an admitted change and two attempts made while that change is
// pending. The test plays capture's part, so the pending phase lasts until it sends the ack.
TEST(EncoderChange, ACodecSwitchWaitsForTheOnlyViewerAndOtherSettingsGoThroughOneAtATime) {
  EncoderRig rig;
  auto watching = rig.add_connected("s1");
  rig.add_viewer("s2", std::nullopt);
  auto gone = rig.add_connected("s3");
  // Dropping the receiver closes s3's notice channel while s3 still counts as a viewer. That gives
  // both the count of 2 below and the failed reset line at the end.
  gone.notices.reset();
  rig.serve();

  rig.viewer->send(mt::msg_subject("s1"),
                   mt::configure_message(mt::encoder_change("s1", vp9_change_settings())), "reply.vp9");
  auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  auto decoded = mt::decode_configure_reply(*reply);
  const std::string others =
      "2 other viewer(s) are watching in the current codec; the codec changes only while one viewer is "
      "connected";
  EXPECT_EQ(decoded.error(), others);
  EXPECT_TRUE(decoded.codec_change_refused());
  EXPECT_TRUE(
      rig.logs.contains("refusing the encoder change of session s1: " + others, kNatsSignalingLogTarget));
  // A refusal leaves no trace: the screen state is untouched and capture was sent nothing.
  EXPECT_EQ(rig.screen_state(), EncoderRig::kBefore);
  EXPECT_TRUE(rig.capture_idle());

  // Other H.264 settings are admitted with other viewers watching; the rate falls to the encoder's.
  rig.viewer->send(mt::msg_subject("s1"),
                   mt::configure_message(mt::encoder_change("s1", openh264_change_settings(2500))),
                   "reply.h264");
  // From here the change is in flight: the handler waits on this request's ack, and the encoder
  // gate stays held.
  auto configure = rig.next_configure();
  ASSERT_TRUE(configure);
  ASSERT_TRUE(configure->claim);
  EXPECT_EQ(configure->request->encoder_conf().SerializeAsString(),
            openh264_change_settings(2500).SerializeAsString());
  // The new state is already written before capture has answered, which is why each failure has to
  // put the old one back. The rate is the lower of 60 and the 30 recorded for openh264enc; the
  // codec is stored as requested, so unset stays unspecified.
  EXPECT_EQ(rig.screen_state(), (ScreenState{.index = 0,
                                             .rate = 30,
                                             .encoder_index = catalogue_position("openh264enc"),
                                             .codec = remote_desktop::v1::CODEC_UNSPECIFIED,
                                             .monitor = 0}));
  EXPECT_TRUE(rig.logs.contains("openh264enc sustains 30fps; framerate 60 → 30", kNatsSignalingLogTarget));

  // While it runs, no other change is admitted: viewers are told to try again.
  for (const auto& [conf, codec_change] :
       {std::pair{openh264_change_settings(900), false}, std::pair{vp9_change_settings(), true}}) {
    // The gate answers before the viewers are counted: the VP9 request gets this error too, not
    // the one about other viewers. Only the refusal flag tells the two requests apart.
    rig.viewer->send(mt::msg_subject("s2"), mt::configure_message(mt::encoder_change("s2", conf)),
                     "reply.second");
    reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    decoded = mt::decode_configure_reply(*reply);
    EXPECT_EQ(decoded.error(), "another viewer is joining or changing the encoder; try again");
    EXPECT_EQ(decoded.codec_change_refused(), codec_change);
  }

  // Capture takes the claim before it starts work; from then on the requester can no longer give
  // the change up.
  EXPECT_TRUE(configure->claim->try_apply());
  // This must come before the ack. An ack alone does not count as success: if the recorded encoder
  // is not the requested one, the change is reported as not applied.
  record_active_encoder(kCodecH264, true, 30, "openh264enc");
  (void)configure->ack.send(ConfigureApplied{.frame_rate = 30});
  reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.h264");
  decoded = mt::decode_configure_reply(*reply);
  EXPECT_EQ(decoded.error(), "");
  EXPECT_FALSE(decoded.codec_changed());
  EXPECT_EQ(decoded.framerate(), 30u);

  // Every connection's quality controller hears of it; a gone one only costs a line.
  auto notice = watching.notices->recv_for(std::chrono::steady_clock::now() + st::kRigWait);
  ASSERT_TRUE(notice);
  // The pixel rate uses the reduced frame rate: 1920 × 1080 × 30 = 62,208,000 pixels per second.
  // The bitrate is the one requested.
  EXPECT_EQ(*notice,
            (QualityReset{.encoder = "openh264enc", .pixel_rate = 1920ull * 1080 * 30, .bitrate = 2500}));
  EXPECT_TRUE(rig.logs.contains("failed to reset quality controller for encoder change: channel closed",
                                kNatsSignalingLogTarget));
  // Winning the gate shows that the finished change let go of it. It is polled so that the test
  // does not depend on the gate being free the moment the reply arrives.
  EXPECT_TRUE(testing::eventually([&] { return rig.hub->try_begin_encoder_change().has_value(); }));
}

// Capture runs the member a message names, so the member's codec is what the viewers would get: a
// message whose `codec` disagrees with it, or whose encoder this machine cannot carry to a viewer
// (no AV1 payloader here), is refused before capture hears of it.
TEST(EncoderChange, IsJudgedByTheEncoderItNamesAndRefusedBeforeCaptureWhenThatCannotRun) {
  struct Case {
    const char* name;
    EncoderConf conf;
    bool other_viewer;
    std::string error;
    bool codec_change_refused;
  };
  const EncoderConf av1 = encoder_preset(EncoderConf::kAv1Enc);
  EncoderConf nothing;
  // Only the codec is set and no encoder member is chosen, so there is nothing to judge the
  // message by.
  nothing.set_codec(remote_desktop::v1::CODEC_H264);
  EncoderConf h264_called_vp9 = openh264_change_settings(2000);
  h264_called_vp9.set_codec(remote_desktop::v1::CODEC_VP9);
  const std::string others =
      "1 other viewer(s) are watching in the current codec; the codec changes only while one viewer is "
      "connected";
  // The first two cases have another viewer yet expect the mismatch error, so the codec is
  // compared before viewers are counted. The refusal flag follows the named encoder against the
  // running H.264: vp9enc called H.264 sets it, openh264enc called VP9 does not.
  const std::vector<Case> cases = {
      {"vp9enc called H.264", vp9_change_settings(remote_desktop::v1::CODEC_H264), true,
       "the requested codec 1 is not the codec of vp9enc", true},
      {"vp9enc with the codec unset", vp9_change_settings(remote_desktop::v1::CODEC_UNSPECIFIED), true,
       "the requested codec 0 is not the codec of vp9enc", true},
      {"openh264enc called VP9", h264_called_vp9, false,
       "the requested codec 3 is not the codec of openh264enc", false},
      {"vp9enc as VP9 while another viewer watches", vp9_change_settings(), true, others, true},
      {"av1enc without an AV1 payloader", av1, false, "the encoder change did not apply", true},
      {"no encoder at all", nothing, false, "the encoder change did not apply", false},
  };
  // The av1enc case relies on this payloader being absent; elsewhere the test stops here with a
  // clear message.
  ASSERT_FALSE(platform::ElementRegistry::create()->has_factory("rtpav1pay")) << "this machine carries AV1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRig rig;
    rig.add_connected("s1");
    if (c.other_viewer) rig.add_connected("s2");
    rig.serve();
    rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(mt::encoder_change("s1", c.conf)),
                     "reply.change");
    const auto reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    const auto decoded = mt::decode_configure_reply(*reply);
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_EQ(decoded.codec_change_refused(), c.codec_change_refused);
    EXPECT_TRUE(
        rig.logs.contains("refusing the encoder change of session s1: " + c.error, kNatsSignalingLogTarget));
    EXPECT_EQ(rig.screen_state(), EncoderRig::kBefore);
    EXPECT_TRUE(rig.capture_idle());
    // A refused request must not keep the gate, or later changes would be turned away.
    EXPECT_TRUE(rig.hub->try_begin_encoder_change().has_value());
  }
}

// What the test does in capture's place: has no command channel, acks without switching encoder,
// answers with an error, destroys the request unanswered, or leaves the claim untaken until the
// wait runs out.
enum class EncoderCaptureAnswer { kNotRunning, kKeepsOldEncoder, kFailed, kDropped, kNeverTakes };

TEST(EncoderChange, AChangeThatDoesNotTakePutsTheScreenStateBack) {
  struct Case {
    EncoderCaptureAnswer answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {EncoderCaptureAnswer::kNotRunning, "desktop capture is not running"},
      {EncoderCaptureAnswer::kKeepsOldEncoder, "the encoder change did not apply"},
      {EncoderCaptureAnswer::kFailed, "encoder vp9enc is not available on this machine"},
      {EncoderCaptureAnswer::kDropped, "desktop capture dropped ack channel"},
      {EncoderCaptureAnswer::kNeverTakes, "pipeline reconfiguration timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EncoderRig rig;
    // Replaces the rig's openh264enc record. Otherwise the requested encoder would already be the
    // active one, and an ack without a switch would pass for success.
    record_active_encoder(kCodecH264, false, 60, "x264enc");
    auto watching = rig.add_connected("s1");
    rig.serve();
    // Closed before the message is sent, so the handler finds no receiver and there is no request
    // to fetch below.
    if (c.answer == EncoderCaptureAnswer::kNotRunning) rig.capture_commands.reset();
    rig.viewer->send(mt::msg_subject("s1"),
                     mt::configure_message(mt::encoder_change("s1", openh264_change_settings(2000))),
                     "reply.change");
    std::optional<desktop_capture_msg::Configure> configure;
    if (c.answer != EncoderCaptureAnswer::kNotRunning) {
      configure = rig.next_configure();
      ASSERT_TRUE(configure);
    }
    switch (c.answer) {
      case EncoderCaptureAnswer::kNotRunning:
        break;
      case EncoderCaptureAnswer::kKeepsOldEncoder:
        EXPECT_TRUE(configure->claim->try_apply());
        (void)configure->ack.send(ConfigureApplied{.frame_rate = 30});
        break;
      case EncoderCaptureAnswer::kFailed:
        EXPECT_TRUE(configure->claim->try_apply());
        (void)configure->ack.send(common::fail(CaptureErrorKind::kFailed, std::string(c.error)));
        break;
      case EncoderCaptureAnswer::kDropped:
        // Destroying the request also destroys its ack sender, so the handler learns at once that
        // no answer will come instead of waiting out the limit.
        configure.reset();
        break;
      case EncoderCaptureAnswer::kNeverTakes:
        // Moves the rig's time past the whole ack wait. With the claim still untaken, the handler
        // may give up.
        rig.advance_when_asleep(kConfigureAckWait);
        break;
    }
    const auto reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(mt::decode_configure_reply(*reply).error(), c.error);
    EXPECT_TRUE(rig.logs.contains(std::string("encoder change failed: ") + c.error, kNatsSignalingLogTarget));
    // Read straight after the reply, so the state has to be put back before the viewer is
    // answered.
    EXPECT_EQ(rig.screen_state(), EncoderRig::kBefore);
    // Quality controllers must not be reset for an encoder that never came into use.
    EXPECT_FALSE(watching.notices->try_recv().has_value());
    EXPECT_TRUE(rig.hub->try_begin_encoder_change().has_value());
    // The claim goes to one side only. Had capture been able to take it after the timeout, it
    // would switch encoders under a screen state that was already put back.
    if (c.answer == EncoderCaptureAnswer::kNeverTakes) {
      EXPECT_FALSE(configure->claim->try_apply()) << "capture skips a change its requester gave up on";
    }
  }
}

// The run time stops while a change waits for capture: the change lets go of the encoder gate
// while the hub that holds the gate is still there (AddressSanitizer tells).
TEST(EncoderChange, AChangeStillWaitingWhenTheRunTimeStopsLeavesNothingBehind) {
  // Held by pointer so that the rig can be destroyed at a chosen moment, while the request taken
  // from it lives on.
  auto rig = std::make_unique<EncoderRig>();
  rig->add_connected("s1");
  rig->serve();
  rig->viewer->send(mt::msg_subject("s1"),
                    mt::configure_message(mt::encoder_change("s1", openh264_change_settings(2000))),
                    "reply.left");
  auto configure = rig->next_configure();
  ASSERT_TRUE(configure);
  EXPECT_FALSE(rig->hub->try_begin_encoder_change().has_value());
  // The request, and with it the ack sender, is still alive here, so it is the shutdown that ends
  // the waiting change and not a dropped channel.
  rig.reset();
}

// The counterpart of the timeout case above: the same wait runs out, but the claim is already
// taken, so the handler logs a line and keeps waiting.
TEST(EncoderChange, AChangeCaptureHasBegunIsWaitedForPastTheLimit) {
  EncoderRig rig;
  rig.add_connected("s1");
  rig.serve();
  rig.viewer->send(mt::msg_subject("s1"),
                   mt::configure_message(mt::encoder_change("s1", openh264_change_settings(2000))),
                   "reply.slow");
  auto configure = rig.next_configure();
  ASSERT_TRUE(configure);
  EXPECT_TRUE(configure->claim->try_apply());
  rig.advance_when_asleep(kConfigureAckWait);
  // Seeing this line proves that the limit has passed; without it, the check for no answer could
  // succeed merely by running too early.
  EXPECT_TRUE(testing::eventually([&] {
    return rig.logs.contains("capture is still applying an encoder change after 10s",
                             kNatsSignalingLogTarget);
  }));
  EXPECT_TRUE(rig.nothing_answered_before_probe());
  (void)configure->ack.send(ConfigureApplied{.frame_rate = 30});
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.slow");
  // The late ack still counts as a normal success and carries its frame rate to the viewer.
  EXPECT_EQ(mt::decode_configure_reply(*reply).framerate(), 30u);
}

}  // namespace
}  // namespace velkor::server
