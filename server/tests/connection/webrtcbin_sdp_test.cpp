// The host's reading of the viewer's offer and its completion of webrtcbin's answer.

#include "connection/webrtcbin_sdp.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/capture_test_support.h"

namespace velkor::server::webrtc {
namespace {

// Checks the host's side of the SDP exchange as text in and values or text out. One offer with
// several H264 variants, VP9, rtx, Opus and a data channel feeds choose_offered_payloads, which
// has to pick one payload per track or say what is missing. The chosen video payload then goes to
// codec_preferences, whose caps are inspected field by field. A separate handwritten answer goes
// through complete_answer and is compared line by line. The payload numbers and the extension id 3
// recur across the tests, so a change to the offer has to be carried into their expectations.
const std::string kSdpTestOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 100 102 104 106 98 96\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=640032\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=4d001f\r\n"
    "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=4D0028\r\n"
    "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n"
    "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\na=mid:0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0 111\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
    "minptime=10;useinbandfec=1\r\na=mid:1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n";

// Pairs of feedback type and parameter, the parameter empty where there is none: {"nack", "pli"}
// shows up as the caps field rtcp-fb-nack-pli and as the answer line "a=rtcp-fb:102 nack pli".
std::vector<RtcpFeedback> sdp_test_feedback() {
  return {{"transport-cc", ""}, {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

CodecCapability sdp_test_video(std::string mime, std::string fmtp) {
  return CodecCapability{.mime_type = std::move(mime),
                         .clock_rate = 90000,
                         .fmtp = std::move(fmtp),
                         .feedback = sdp_test_feedback()};
}

class WebrtcbinSdpTest : public ::testing::Test {
 protected:
  // GStreamer has to be initialised before the code under test uses caps or looks for payloaders.
  void SetUp() override { capture_test::ensure_gstreamer(); }
};

TEST_F(WebrtcbinSdpTest, offer_gives_the_first_payload_of_the_session_codec_and_opus) {
  struct Case {
    const char* name;
    CodecCapability video;
    int expected_video_pt;
  };
  // Traced through the offer: 42e033 passes over 100 (profile 64) and takes 102, whose 42e01f
  // differs in the level byte alone. 4d0033 passes over 104, which has packetization-mode 0, and
  // takes 106 although its 4D0028 is written in upper case.
  const Case cases[] = {
      {"constrained baseline skips high and the level",
       sdp_test_video("video/H264", "packetization-mode=1;profile-level-id=42e033"), 102},
      {"main skips packetization-mode 0, any case",
       sdp_test_video("video/H264", "packetization-mode=1;profile-level-id=4d0033"), 106},
      {"vp9 profile 0", sdp_test_video("video/VP9", "profile-id=0"), 98},
  };
  for (const auto& c : cases) {
    auto choice = choose_offered_payloads(kSdpTestOffer, c.video);
    ASSERT_TRUE(choice.has_value()) << c.name << ": " << choice.error();
    EXPECT_EQ(choice->video.payload_type, c.expected_video_pt) << c.name;
    // The m-line is a zero-based index into the offer's media sections: video 0, audio 1.
    EXPECT_EQ(choice->video.mline, 0u) << c.name;
    EXPECT_EQ(choice->video.twcc_extension_id, std::optional<std::uint8_t>(3)) << c.name;
    EXPECT_EQ(choice->audio.payload_type, 111) << c.name;
    EXPECT_EQ(choice->audio.mline, 1u) << c.name;
    // The audio m-line offers no extension of its own and the session level none either.
    EXPECT_EQ(choice->audio.twcc_extension_id, std::nullopt) << c.name;
  }
}

TEST_F(WebrtcbinSdpTest, offer_without_what_the_host_sends_is_refused_with_what_is_missing) {
  // Cutting at the audio section also drops the data channel behind it, leaving video as the sole
  // media section.
  const std::string without_audio = kSdpTestOffer.substr(0, kSdpTestOffer.find("m=audio"));
  struct Case {
    std::string offer;
    CodecCapability video;
    std::string error;
  };
  // 42001f is refused because its middle byte differs from the 42e01f on offer, so more than the
  // first profile byte counts. AV1 is missing from the offer too, yet the expected error names the
  // payloader. The offer without audio asks for VP9 with no parameters, so that the video part
  // succeeds and the error is about audio.
  const Case cases[] = {
      {kSdpTestOffer, sdp_test_video("video/H264", "packetization-mode=1;profile-level-id=42001f"),
       "offer has no video payload of video/H264"},
      {kSdpTestOffer, sdp_test_video("video/VP9", "profile-id=2"), "offer has no video payload of video/VP9"},
      {kSdpTestOffer, sdp_test_video("video/AV1", "level-idx=13;profile=0;tier=0"),
       "no RTP payloader for video/AV1"},
      {without_audio, sdp_test_video("video/VP9", ""), "offer has no audio m-line"},
      {"not sdp", sdp_test_video("video/VP9", ""), "offer has no media"},
  };
  for (const auto& c : cases) {
    auto choice = choose_offered_payloads(c.offer, c.video);
    ASSERT_FALSE(choice.has_value()) << c.error;
    EXPECT_EQ(choice.error(), c.error);
  }
}

TEST_F(WebrtcbinSdpTest, codec_preferences_carry_the_offered_payload_the_feedback_and_the_extension) {
  auto choice =
      choose_offered_payloads(kSdpTestOffer, sdp_test_video("video/H264", "profile-level-id=42e033"));
  ASSERT_TRUE(choice.has_value());
  // The capability passed here has an empty fmtp, so the packetization-mode expected below cannot
  // come from it; the offered payload 102 carries that value. The caps belong to the caller and
  // are released at the end.
  GstCaps* caps = codec_preferences(choice->video, sdp_test_video("video/H264", ""));
  ASSERT_EQ(gst_caps_get_size(caps), 1u);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  EXPECT_TRUE(gst_structure_has_name(s, "application/x-rtp"));
  gint pt = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "payload", &pt));
  EXPECT_EQ(pt, 102);
  EXPECT_STREQ(gst_structure_get_string(s, "packetization-mode"), "1");
  // The number in the field name is the id from the offer's extmap line, 3, and the value is the
  // extension's URI.
  EXPECT_STREQ(gst_structure_get_string(s, "extmap-3"), std::string(kTwccExtensionUri).c_str());
  // Collects every feedback field by prefix and compares the whole list, so a surplus field fails
  // the test just as a missing one does.
  std::vector<std::string> feedback;
  for (gint i = 0; i < gst_structure_n_fields(s); ++i) {
    const std::string field = gst_structure_nth_field_name(s, static_cast<guint>(i));
    if (field.starts_with("rtcp-fb-")) feedback.push_back(field);
  }
  // Sorted so that the comparison does not depend on the order of fields in the structure; the
  // expected names are written in sorted order.
  std::ranges::sort(feedback);
  EXPECT_EQ(feedback, (std::vector<std::string>{"rtcp-fb-ccm-fir", "rtcp-fb-goog-remb", "rtcp-fb-nack",
                                                "rtcp-fb-nack-pli", "rtcp-fb-transport-cc"}));
  gst_caps_unref(caps);
}

// Splits the SDP into lines without their CRLF, so that the test can compare whole lines: a
// substring search for "a=rtcp-fb:102 nack" would also hit "a=rtcp-fb:102 nack pli".
std::vector<std::string> sdp_test_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST_F(WebrtcbinSdpTest, answer_is_completed_to_one_codec_with_its_feedback_extension_msid_and_message_size) {
  // The answer still holds two H264 payloads, each with an rtx payload tied to it by apt: 96 to
  // 102 and 97 to 106. It also has a foreign msid, no extmap and an incomplete feedback list for
  // 102.
  const std::string answer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 96 106 97\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n"
      "a=rtpmap:106 H264/90000\r\na=rtcp-fb:106 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=106\r\n"
      "a=msid:other track\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 OPUS/48000/2\r\na=mid:1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=max-message-size:65536\r\n"
      "a=mid:2\r\n";
  // Video settles on 102 with extension 3, audio on 111 with neither extension nor feedback. The
  // last two strings end up in the msid line in this order.
  const std::vector<AnswerTrack> tracks{
      {MediaKind::Video, 102, 3, sdp_test_feedback(), "video", "velkor-desktop-video"},
      {MediaKind::Audio, 111, std::nullopt, {}, "audio", "velkor-desktop-audio"}};
  auto completed = complete_answer(answer, tracks);
  ASSERT_TRUE(completed.has_value()) << completed.error();
  const auto lines = sdp_test_lines(*completed);
  auto count = [&](const std::string& line) { return std::ranges::count(lines, line); };
  // Keeping 102 keeps its rtx 96 as well, while 106 and its rtx 97 leave the m-line together with
  // their attributes.
  EXPECT_EQ(count("m=video 9 UDP/TLS/RTP/SAVPF 102 96"), 1) << *completed;
  for (const std::string gone : {"a=rtpmap:106 H264/90000", "a=rtcp-fb:106 nack", "a=fmtp:97 apt=106",
                                 "a=msid:other track", "a=max-message-size:65536"}) {
    EXPECT_EQ(count(gone), 0) << gone;
  }
  // Each line has to occur exactly once. The two nack lines were in the answer already, so adding
  // feedback must not repeat them, and the new message size has to replace 65536 rather than stand
  // beside it.
  for (const std::string kept :
       {"a=rtcp-fb:102 transport-cc", "a=rtcp-fb:102 goog-remb", "a=rtcp-fb:102 ccm fir",
        "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=fmtp:96 apt=102",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=msid:video velkor-desktop-video", "a=msid:audio velkor-desktop-audio", "a=rtpmap:111 OPUS/48000/2",
        "a=max-message-size:5300000"}) {
    EXPECT_EQ(count(kept), 1) << kept << "\n" << *completed;
  }
  // What is complete stays as it is.
  auto again = complete_answer(*completed, tracks);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *completed);

  // The shortened answer ends before its audio section while the track list asks for audio, so
  // completion has to return an error instead of leaving the track out.
  const std::vector<AnswerTrack> no_audio_line{{MediaKind::Audio, 111, std::nullopt, {}, "audio", "a"}};
  auto refused = complete_answer(answer.substr(0, answer.find("m=audio")), no_audio_line);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "answer has no audio m-line");
}

}  // namespace
}  // namespace velkor::server::webrtc
