/*
 * Turns incoming RTCP buffers into per-track lists of typed packets, and webrtcbin's
 * transport-wide feedback structures into plain per-packet results. route_rtcp walks a compound
 * buffer packet by packet and hands each to a helper for its type, which picks the track by SSRC
 * and appends to the one Router of that call. twcc_packet_results works separately on an already
 * parsed GstStructure. Neither path keeps state between calls, and malformed or absent input gives
 * an empty result.
 */
#include "connection/webrtcbin_rtcp.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstring>

namespace velkor::server::webrtc {

namespace {

// RTPFB 15: transport-wide congestion control feedback.
constexpr guint kTransportCcFormat = 15;

enum class Track { None, Video, Audio };

// Collects one buffer's packets. If both SSRCs were equal, video would win because it is tested
// first.
struct Router {
  std::uint32_t video_ssrc;
  std::uint32_t audio_ssrc;
  RoutedRtcp routed;

  Track track_of(std::uint32_t ssrc) const {
    if (ssrc == video_ssrc) return Track::Video;
    if (ssrc == audio_ssrc) return Track::Audio;
    return Track::None;
  }
  // Packets for Track::None are dropped here, so callers can pass on the result of track_of
  // unchecked.
  void add(Track track, RtcpPacket packet) {
    if (track == Track::Video) {
      routed.video.push_back(std::move(packet));
    } else if (track == Track::Audio) {
      routed.audio.push_back(std::move(packet));
    }
  }
};

// One report may carry blocks for both tracks, so it is split in two under the same sender SSRC. A
// track with no blocks gets no report at all.
void route_receiver_report(GstRTCPPacket* packet, Router& router) {
  const std::uint32_t sender = gst_rtcp_packet_rr_get_ssrc(packet);
  rtcp::ReceiverReport video{sender, {}};
  rtcp::ReceiverReport audio{sender, {}};
  for (guint i = 0; i < gst_rtcp_packet_get_rb_count(packet); ++i) {
    guint32 ssrc = 0;
    guint8 fraction = 0;
    gint32 lost = 0;
    guint32 highest = 0;
    guint32 jitter = 0;
    guint32 lsr = 0;
    guint32 dlsr = 0;
    gst_rtcp_packet_get_rb(packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
    const rtcp::ReportBlock block{ssrc, fraction, lost};
    switch (router.track_of(ssrc)) {
      case Track::Video:
        video.blocks.push_back(block);
        break;
      case Track::Audio:
        audio.blocks.push_back(block);
        break;
      case Track::None:
        break;
    }
  }
  if (!video.blocks.empty()) router.add(Track::Video, std::move(video));
  if (!audio.blocks.empty()) router.add(Track::Audio, std::move(audio));
}

// Transport-wide feedback goes to video whatever SSRC it names, since it covers the whole
// transport. Other formats follow their media SSRC and keep only the fact that they arrived.
void route_transport_feedback(GstRTCPPacket* packet, Router& router) {
  const std::uint32_t media = gst_rtcp_packet_fb_get_media_ssrc(packet);
  if (gst_rtcp_packet_fb_get_type(packet) == kTransportCcFormat) {
    router.add(Track::Video, rtcp::TransportFeedback{media});
  } else {
    router.add(router.track_of(media), rtcp::Other{});
  }
}

// Reads network byte order one byte at a time, so the pointer needs no alignment: 00 00 01 02
// gives 258.
std::uint32_t read_u32(const guint8* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void route_remb(const guint8* fci, guint words, Router& router) {
  // "REMB", SSRC count, 6-bit exponent and 18-bit mantissa, then the SSRCs it is about.
  if (words < 2) return;
  const std::uint32_t count = fci[4];
  const std::uint32_t exponent = fci[5] >> 2;
  // The bitrate is mantissa * 2^exponent. Bytes 0A 00 00 give exponent 2 and mantissa 131072,
  // hence 524288 bit/s.
  const std::uint32_t mantissa = ((fci[5] & 0x3u) << 16) | (std::uint32_t{fci[6]} << 8) | fci[7];
  const rtcp::Remb remb{
      static_cast<float>(static_cast<double>(mantissa) * static_cast<double>(1ull << exponent))};
  bool video = false;
  bool audio = false;
  // The count comes from the sender, so the loop is also bounded by the words present; SSRCs start
  // at word 2, after the 8 bytes read above.
  for (std::uint32_t i = 0; i < count && 2 + i < words; ++i) {
    const Track track = router.track_of(read_u32(fci + 8 + 4 * i));
    video = video || track == Track::Video;
    audio = audio || track == Track::Audio;
  }
  // An estimate for the whole transport is the video's concern.
  if (video || !audio) router.add(Track::Video, remb);
  if (audio) router.add(Track::Audio, remb);
}

void route_payload_feedback(GstRTCPPacket* packet, Router& router) {
  const std::uint32_t media = gst_rtcp_packet_fb_get_media_ssrc(packet);
  const guint8* fci = gst_rtcp_packet_fb_get_fci(packet);
  const guint words = gst_rtcp_packet_fb_get_fci_length(packet);
  switch (gst_rtcp_packet_fb_get_type(packet)) {
    case GST_RTCP_PSFB_TYPE_PLI:
      router.add(router.track_of(media), rtcp::Pli{media});
      break;
    case GST_RTCP_PSFB_TYPE_FIR:
      // Each request entry names the stream it wants refreshed (the media SSRC field is unused).
      for (guint i = 0; fci && i + 2 <= words; i += 2) {
        const std::uint32_t target = read_u32(fci + 4 * i);
        router.add(router.track_of(target), rtcp::Fir{target});
      }
      break;
    case GST_RTCP_PSFB_TYPE_AFB:
      // The length test comes first so that memcmp stays within the payload. Application feedback
      // without this tag is ignored.
      if (fci && words >= 2 && std::memcmp(fci, "REMB", 4) == 0) route_remb(fci, words, router);
      break;
    default:
      router.add(router.track_of(media), rtcp::Other{});
      break;
  }
}

// A field that is missing or of another type reads as GST_CLOCK_TIME_NONE, which callers test for.
std::uint64_t field_u64(const GstStructure* s, const char* name) {
  guint64 value = 0;
  if (gst_structure_get_uint64(s, name, &value)) return value;
  return GST_CLOCK_TIME_NONE;
}

void add_result(const GstStructure* packet, std::vector<TwccPacketResult>& results) {
  guint seqnum = 0;
  guint size = 0;
  gboolean lost = FALSE;
  // A result without a sequence number can't be matched to a sent packet, so it is skipped.
  // Missing size or lost fields keep their zero defaults.
  if (!gst_structure_get_uint(packet, "seqnum", &seqnum)) return;
  gst_structure_get_uint(packet, "size", &size);
  gst_structure_get_boolean(packet, "lost", &lost);
  const std::uint64_t local = field_u64(packet, "local-ts");
  const std::uint64_t remote = field_u64(packet, "remote-ts");
  TwccPacketResult result;
  // Keeps the low 16 bits, the width of the sequence number on the wire: 65537 becomes 1.
  result.sequence = static_cast<std::uint16_t>(seqnum);
  // GStreamer times are in nanoseconds: 1500000 becomes 1500 us. An unknown send time is stored as
  // 0.
  result.send_time_us = GST_CLOCK_TIME_IS_VALID(local) ? static_cast<std::int64_t>(local / 1000) : 0;
  result.size_bytes = size;
  // A packet counts as received only with a valid arrival time, so arrival_time_us is never
  // computed from GST_CLOCK_TIME_NONE.
  result.received = !lost && GST_CLOCK_TIME_IS_VALID(remote);
  if (result.received) result.arrival_time_us = static_cast<std::int64_t>(remote / 1000);
  results.push_back(result);
}

}  // namespace

RoutedRtcp route_rtcp(GstBuffer* buffer, std::uint32_t video_ssrc, std::uint32_t audio_ssrc) {
  Router router{video_ssrc, audio_ssrc, {}};
  // The reduced check also accepts RTCP that doesn't open with a sender or receiver report, such
  // as a lone PLI.
  if (!gst_rtcp_buffer_validate_reduced(buffer)) return {};
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return {};
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    switch (gst_rtcp_packet_get_type(&packet)) {
      case GST_RTCP_TYPE_RR:
        route_receiver_report(&packet, router);
        break;
      case GST_RTCP_TYPE_RTPFB:
        route_transport_feedback(&packet, router);
        break;
      case GST_RTCP_TYPE_PSFB:
        route_payload_feedback(&packet, router);
        break;
      default:
        break;
    }
  }
  // The packet cursor and the feedback payload pointers refer to the mapped memory, so unmapping
  // has to wait until the loop is done.
  gst_rtcp_buffer_unmap(&rtcp);
  // A member isn't moved implicitly on return, so without std::move both vectors would be copied.
  return std::move(router.routed);
}

std::vector<TwccPacketResult> twcc_packet_results(const GstStructure* packets) {
  std::vector<TwccPacketResult> results;
  if (!packets) return results;
  const GValue* list = gst_structure_get_value(packets, "packets");
  if (!list) return results;
  auto add_value = [&](const GValue* item) {
    if (item && GST_VALUE_HOLDS_STRUCTURE(item)) add_result(gst_value_get_structure(item), results);
  };
  // rtpsession hands the list over as a GValueArray, a type GLib has deprecated.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_TYPE(list) == g_type_from_name("GValueArray")) {
    if (const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(list))) {
      for (guint i = 0; i < array->n_values; ++i) add_value(&array->values[i]);
    }
    return results;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) add_value(gst_value_list_get_value(list, i));
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) add_value(gst_value_array_get_value(list, i));
  }
  return results;
}

}  // namespace velkor::server::webrtc
