#pragma once

// What the viewer's RTCP and rtpsession's transport-wide feedback become for the connection: the
// received compound packets split into per-track batches by the SSRC each packet is about, and the
// settled packets of one feedback report as results for the bandwidth estimator.

#include <gst/gst.h>

#include <cstdint>
#include <vector>

#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

struct RoutedRtcp {
  RtcpBatch video;
  RtcpBatch audio;
};

// Splits one received compound RTCP packet between the two tracks: report blocks, NACK and PLI by
// their media SSRC, FIR by its request entries, REMB by the SSRCs it lists; transport-wide feedback
// always concerns video. Packets about neither track (sender reports, descriptions, byes) are left out.
RoutedRtcp route_rtcp(GstBuffer* buffer, std::uint32_t video_ssrc, std::uint32_t audio_ssrc);

// The packets of one `RTPTWCCPackets` event that rtpsession settled from a feedback report.
std::vector<TwccPacketResult> twcc_packet_results(const GstStructure* packets);

}  // namespace velkor::server::webrtc
