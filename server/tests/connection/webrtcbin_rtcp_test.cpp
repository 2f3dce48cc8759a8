// The viewer's RTCP split between the tracks, and rtpsession's transport-wide feedback as results.

#include "connection/webrtcbin_rtcp.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_test_support.h"

namespace velkor::server::webrtc {
namespace {

// Builds RTCP compound packets and transport-wide feedback events by hand with GStreamer and
// checks what the host makes of them. Each routing case lists writers that fill one buffer in
// turn; the buffer goes through route_rtcp, and the video and audio batches are flattened to text
// and compared with the expected strings. The SSRCs declared here tie the two sides together,
// since the writers put them in the packets and the expected text prints them in decimal. The
// second test hands twcc_packet_results a structure holding one received and one lost packet and
// checks the fields of the results.
constexpr std::uint32_t kRtcpTestVideo = 0x1111;
constexpr std::uint32_t kRtcpTestAudio = 0x2222;
constexpr std::uint32_t kRtcpTestViewer = 0x9999;

// One line per packet, so that a batch compares as text.
std::string rtcp_test_describe(const RtcpBatch& batch) {
  // An empty batch gives an empty string, which is how the cases express that a track gets
  // nothing.
  std::string out;
  for (const auto& packet : batch) {
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      out += "rr " + std::to_string(rr->sender_ssrc);
      for (const auto& block : rr->blocks) {
        out += " [" + std::to_string(block.ssrc) + " " + std::to_string(block.fraction_lost) + " " +
               std::to_string(block.total_lost) + "]";
      }
    } else if (const auto* twcc = std::get_if<rtcp::TransportFeedback>(&packet)) {
      out += "twcc " + std::to_string(twcc->media_ssrc);
    } else if (const auto* remb = std::get_if<rtcp::Remb>(&packet)) {
      // The cast to an integer keeps a decimal fraction out of the text, so the expected string
      // can be plain "remb 500000;".
      out += "remb " + std::to_string(static_cast<long>(remb->bitrate_bps));
    } else if (const auto* pli = std::get_if<rtcp::Pli>(&packet)) {
      out += "pli " + std::to_string(pli->media_ssrc);
    } else if (const auto* fir = std::get_if<rtcp::Fir>(&packet)) {
      out += "fir " + std::to_string(fir->media_ssrc);
    } else {
      // Packet kinds without a branch above, such as the NACK case, show up as "other"; their
      // routing is checked but not their contents.
      out += "other";
    }
    out += ";";
  }
  return out;
}

using RtcpTestWriter = std::function<void(GstRTCPBuffer&)>;

// Appends one receiver report from the viewer. Each block gets a cumulative loss of 3, hence the
// trailing 3 in the expected text. The ASSERT needs a void function and on failure leaves this
// helper, not the calling test.
void rtcp_test_rr(GstRTCPBuffer& rtcp, const std::vector<std::pair<std::uint32_t, std::uint8_t>>& blocks) {
  GstRTCPPacket packet;
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet));
  gst_rtcp_packet_rr_set_ssrc(&packet, kRtcpTestViewer);
  for (const auto& [ssrc, fraction] : blocks) gst_rtcp_packet_add_rb(&packet, ssrc, fraction, 3, 0, 0, 0, 0);
}

// Appends one feedback packet whose body is `fci`. The meaning of `format` depends on `type`: 15
// is transport-wide feedback under RTPFB but the application-layer message that carries REMB under
// PSFB.
void rtcp_test_feedback(GstRTCPBuffer& rtcp, GstRTCPType type, guint format, std::uint32_t media,
                        const std::vector<std::uint8_t>& fci) {
  GstRTCPPacket packet;
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, type, &packet));
  gst_rtcp_packet_fb_set_type(&packet, static_cast<GstRTCPFBType>(format));
  gst_rtcp_packet_fb_set_sender_ssrc(&packet, kRtcpTestViewer);
  gst_rtcp_packet_fb_set_media_ssrc(&packet, media);
  if (!fci.empty()) {
    // The length is counted in 32-bit words, so `fci` has to be a multiple of four bytes: the
    // 12-byte REMB body reserves 3 words. The space must be reserved before the copy below writes
    // into it.
    ASSERT_TRUE(gst_rtcp_packet_fb_set_fci_length(&packet, static_cast<guint16>(fci.size() / 4)));
    std::memcpy(gst_rtcp_packet_fb_get_fci(&packet), fci.data(), fci.size());
  }
}

// Network byte order, as RTCP carries SSRCs: 0x1111 becomes 00 00 11 11.
std::vector<std::uint8_t> rtcp_test_be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Runs the writers in order on one buffer, so their packets form a single compound packet, and
// routes it with the fixed video and audio SSRCs.
RoutedRtcp rtcp_test_route(const std::vector<RtcpTestWriter>& writers) {
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  for (const auto& write : writers) write(rtcp);
  // Unmapping finishes the packet by shrinking the buffer from its 1400-byte capacity to what was
  // written, so it has to come before routing.
  gst_rtcp_buffer_unmap(&rtcp);
  RoutedRtcp routed = route_rtcp(buffer, kRtcpTestVideo, kRtcpTestAudio);
  gst_buffer_unref(buffer);
  return routed;
}

TEST(WebrtcbinRtcp, each_packet_reaches_the_track_it_is_about) {
  capture_test::ensure_gstreamer();
  // REMB of 500000 bit/s: exponent 3, mantissa 62500, for the video SSRC.
  std::vector<std::uint8_t> remb{'R',         'E', 'M', 'B', 1, (3 << 2) | (62500 >> 16), (62500 >> 8) & 0xff,
                                 62500 & 0xff};
  // The count byte 1 above announces one SSRC, which has to follow directly. The mantissa bytes
  // are 0, 0xf4 and 0x24, and 62500 << 3 gives the 500000 expected below.
  const auto remb_ssrc = rtcp_test_be32(kRtcpTestVideo);
  remb.insert(remb.end(), remb_ssrc.begin(), remb_ssrc.end());
  // A FIR entry is the target SSRC, a sequence number (1 here) and three reserved bytes. Its case
  // sets the header's media SSRC to 0, so the entry alone can lead to the video track.
  std::vector<std::uint8_t> fir = rtcp_test_be32(kRtcpTestVideo);
  fir.insert(fir.end(), {1, 0, 0, 0});

  struct Case {
    const char* name;
    std::vector<RtcpTestWriter> packets;
    std::string video;
    std::string audio;
  };
  const std::string viewer = std::to_string(kRtcpTestViewer);
  const std::string video = std::to_string(kRtcpTestVideo);
  const std::string audio = std::to_string(kRtcpTestAudio);
  const Case cases[] = {
      {"report blocks split by ssrc, unknown ones left out",
       {[](GstRTCPBuffer& b) {
         // One report becomes two, each with the viewer as sender and its own track's block: the
         // video gets "rr 39321 [4369 40 3];", and the 0x5555 block appears in neither.
         rtcp_test_rr(b, {{kRtcpTestVideo, 40}, {kRtcpTestAudio, 10}, {0x5555, 99}});
       }},
       "rr " + viewer + " [" + video + " 40 3];",
       "rr " + viewer + " [" + audio + " 10 3];"},
      {"report without blocks concerns nobody", {[](GstRTCPBuffer& b) { rtcp_test_rr(b, {}); }}, "", ""},
      {"transport-wide feedback is the video's whatever its media ssrc",
       {[](GstRTCPBuffer& b) {
         // The media SSRC is deliberately the audio's, so the case would fail if this kind were
         // routed by SSRC like the NACK below.
         rtcp_test_feedback(b, GST_RTCP_TYPE_RTPFB, 15, kRtcpTestAudio, {0, 0, 0, 0});
       }},
       "twcc " + audio + ";",
       ""},
      {"nack goes by its media ssrc",
       {[](GstRTCPBuffer& b) {
         rtcp_test_feedback(b, GST_RTCP_TYPE_RTPFB, 1, kRtcpTestAudio, {0, 1, 0, 0});
       }},
       "",
       "other;"},
      {"pli by media ssrc, a stranger's dropped",
       {[](GstRTCPBuffer& b) { rtcp_test_feedback(b, GST_RTCP_TYPE_PSFB, 1, kRtcpTestVideo, {}); },
        [](GstRTCPBuffer& b) { rtcp_test_feedback(b, GST_RTCP_TYPE_PSFB, 1, 0x5555, {}); }},
       "pli " + video + ";",
       ""},
      {"fir by its request entry",
       {[&](GstRTCPBuffer& b) { rtcp_test_feedback(b, GST_RTCP_TYPE_PSFB, 4, 0, fir); }},
       "fir " + video + ";",
       ""},
      {"remb by the ssrcs it lists",
       {[&](GstRTCPBuffer& b) { rtcp_test_feedback(b, GST_RTCP_TYPE_PSFB, 15, 0, remb); }},
       "remb 500000;",
       ""},
      {"order within the compound packet is kept",
       {[](GstRTCPBuffer& b) {
          // Feedback comes before the report here, so a splitter that collected reports first
          // would produce the wrong text.
          rtcp_test_feedback(b, GST_RTCP_TYPE_RTPFB, 15, kRtcpTestVideo, {0, 0, 0, 0});
        },
        [](GstRTCPBuffer& b) {
          rtcp_test_rr(b, {{kRtcpTestVideo, 5}});
        }},
       "twcc " + video + ";rr " + viewer + " [" + video + " 5 3];",
       ""},
  };
  for (const auto& c : cases) {
    const RoutedRtcp routed = rtcp_test_route(c.packets);
    EXPECT_EQ(rtcp_test_describe(routed.video), c.video) << c.name;
    EXPECT_EQ(rtcp_test_describe(routed.audio), c.audio) << c.name;
  }

  // Not RTCP at all: nothing for anyone.
  GstBuffer* junk = gst_buffer_new_allocate(nullptr, 8, nullptr);
  // With all bits set the RTCP version field reads 3 instead of the required 2.
  gst_buffer_memset(junk, 0, 0xff, 8);
  const RoutedRtcp routed = route_rtcp(junk, kRtcpTestVideo, kRtcpTestAudio);
  EXPECT_TRUE(routed.video.empty());
  EXPECT_TRUE(routed.audio.empty());
  gst_buffer_unref(junk);
}

// Builds one packet entry with times in nanoseconds. The GValue holds its own copy of the
// structure, so the local one is freed here and the caller has to unset the returned value.
GValue rtcp_test_packet(guint seqnum, guint64 local, guint64 remote, guint size, bool lost) {
  GstStructure* s =
      gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "local-ts", G_TYPE_UINT64, local,
                        "remote-ts", G_TYPE_UINT64, remote, "payload-type", G_TYPE_UCHAR, 102, "size",
                        G_TYPE_UINT, size, "lost", G_TYPE_BOOLEAN, lost ? TRUE : FALSE, nullptr);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_STRUCTURE);
  gst_value_set_structure(&value, s);
  gst_structure_free(s);
  return value;
}

TEST(WebrtcbinRtcp, settled_packets_become_results_with_times_in_microseconds) {
  capture_test::ensure_gstreamer();
  // rtpsession's event holds its packets as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(2);
  GValue received = rtcp_test_packet(65535, 5'000'000, 7'250'000, 1200, false);
  // The sequence number runs past 16 bits: 65540 must come out as 4, following 65535 across the
  // wrap. A lost packet has no arrival time, given as GST_CLOCK_TIME_NONE and expected back as
  // nullopt rather than a huge number.
  GValue lost = rtcp_test_packet(65536 + 4, 6'000'000, GST_CLOCK_TIME_NONE, 900, true);
  g_value_array_append(array, &received);
  g_value_array_append(array, &lost);
  GstStructure* event =
      gst_structure_new("RTPTWCCPackets", "packets", g_type_from_name("GValueArray"), array, nullptr);
  // Appending copied the values and the event copied the array, so the originals are released here
  // and below without touching the event.
  g_value_array_free(array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_value_unset(&received);
  g_value_unset(&lost);

  const auto results = twcc_packet_results(event);
  gst_structure_free(event);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].sequence, 65535);
  // 5,000,000 ns is 5000 µs; the remote time of 7,250,000 ns likewise becomes 7250.
  EXPECT_EQ(results[0].send_time_us, 5000);
  EXPECT_EQ(results[0].arrival_time_us, std::optional<std::int64_t>(7250));
  EXPECT_EQ(results[0].size_bytes, 1200u);
  EXPECT_TRUE(results[0].received);
  EXPECT_EQ(results[1].sequence, 4);
  EXPECT_EQ(results[1].send_time_us, 6000);
  EXPECT_EQ(results[1].arrival_time_us, std::nullopt);
  EXPECT_FALSE(results[1].received);

  // An event without a "packets" field gives no results instead of failing.
  GstStructure* empty = gst_structure_new_empty("RTPTWCCPackets");
  EXPECT_TRUE(twcc_packet_results(empty).empty());
  gst_structure_free(empty);
}

}  // namespace
}  // namespace velkor::server::webrtc
