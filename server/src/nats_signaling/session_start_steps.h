#pragma once
// The pieces of session start that depend on nothing but their arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/session_hub/session_hub.h"

namespace velkor::server {

// The video a new connection offers: the codec and, for H.264, whether it is Main profile.
struct StartVideoChoice {
  Codec codec = kCodecH264;
  bool h264_main_profile = false;
  bool operator==(const StartVideoChoice&) const = default;
};

// From the encoder desktop capture runs; before it has recorded one, from the first candidate.
StartVideoChoice start_video_choice(const ActiveEncoder& active, const std::vector<EncoderConf>& candidates);

// What the viewer may do over the new connection: only what its grant names, by whole names.
struct StartCapabilities {
  bool input = false;
  bool clipboard = false;
  bool operator==(const StartCapabilities&) const = default;
};
StartCapabilities start_capabilities(const SessionEntry& entry);

// The acknowledgement of a start: the session id as field 1; an empty id gives an empty payload.
std::vector<std::uint8_t> encode_session_start_response(std::string_view session_id);

// The request as its log line shows it, every field in full but the offer's ICE passwords.
std::string describe_session_start_request(const session::v1::SessionStartRequest& request);

}  // namespace velkor::server
