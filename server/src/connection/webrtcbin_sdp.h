#pragma once

// The host's side of the SDP exchange on webrtcbin: which of the viewer's offered payloads each
// sending track takes, the codec preferences that make webrtcbin answer with exactly those, and the
// final edit of the answer so that it carries what the viewer needs (one video codec with its
// feedback, Opus, the transport-wide sequence-number extension, the tracks' msid and a data-channel
// message size large enough for the clipboard).

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

// The header extension that numbers packets across the transport for congestion feedback.
inline constexpr std::string_view kTwccExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Announced on the answer's application m-line: webrtcbin announces none, which would hold the
// viewer's messages to 64 KiB while clipboard messages carry up to 5,242,880 bytes.
inline constexpr std::uint32_t kAnswerMaxMessageSize = 5'300'000;

// The offered payload one sending track takes.
struct OfferedPayload {
  MediaKind kind = MediaKind::Video;
  std::uint32_t mline = 0;
  std::uint8_t payload_type = 0;
  // The offer's transport-wide sequence-number extension id for this m-line, when offered.
  std::optional<std::uint8_t> twcc_extension_id;
  // The offer's caps of that payload (media, encoding, fmtp fields, rtcp-fb fields).
  GstCaps* offered_caps = nullptr;

  OfferedPayload() = default;
  OfferedPayload(const OfferedPayload& other);
  OfferedPayload& operator=(const OfferedPayload& other);
  ~OfferedPayload();
};

struct OfferChoice {
  OfferedPayload video;
  OfferedPayload audio;
};

// Picks, from the offer's first video and first audio m-line, the first payload of `video` (H.264:
// packetization-mode 1 and the profile of the capability's profile-level-id, any level; VP9: the
// capability's profile) and the first Opus payload. Fails with a text saying what is missing.
std::expected<OfferChoice, std::string> choose_offered_payloads(std::string_view offer_sdp,
                                                                const CodecCapability& video);

// The codec preferences of one sending transceiver: the offered payload's caps, the capability's
// feedback as rtcp-fb fields and the extension under the offer's id. The caller owns the caps.
GstCaps* codec_preferences(const OfferedPayload& offered, const CodecCapability& capability);

// What the answer must carry for one sending track.
struct AnswerTrack {
  MediaKind kind = MediaKind::Video;
  std::uint8_t payload_type = 0;
  std::optional<std::uint8_t> twcc_extension_id;
  std::vector<RtcpFeedback> feedback;
  std::string stream_id;
  std::string track_id;
};

// Brings the answer to what the tracks need: per audio/video m-line of the tracks' kinds only the
// track's payload (and its retransmission payload), its feedback lines, the extension, one
// `a=msid:<stream> <track>`; on the application m-line `a=max-message-size`. Lines already right are
// left as they are. Fails only when the text is not SDP or a track's m-line is missing.
std::expected<std::string, std::string> complete_answer(std::string_view answer_sdp,
                                                        const std::vector<AnswerTrack>& tracks);

}  // namespace velkor::server::webrtc
