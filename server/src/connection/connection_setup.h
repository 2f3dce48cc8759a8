#pragma once
// The fixed pieces of a viewer's peer connection: the offered codecs, the RTCP feedback of video,
// the ICE servers in the stack's form, the fallback STUN servers and the step that adds a sending
// track with its own SSRC.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/ice_bind.h"
#include "proto/messages.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

using IceServer = session::v1::IceServer;

// A number from the calling thread's random generator (SSRCs, the ICE port's first try).
std::uint32_t thread_random_u32();

// Payload types the host offers.
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint8_t kAv1PayloadType = 45;
inline constexpr std::uint8_t kVp9PayloadType = 98;
inline constexpr std::uint8_t kOpusPayloadType = 111;

// The RTCP feedback offered with every video codec, in offer order: transport-cc, goog-remb,
// ccm fir, nack, nack pli.
std::vector<webrtc::RtcpFeedback> video_rtcp_feedback();

// The one video codec of a session: `codec` 2 is AV1, any value below 2 H.264 (Main profile with
// `h264_main_profile`, else constrained baseline; level 5.1), any value above 2 VP9.
webrtc::CodecCapability video_codec_capability(Codec codec, bool h264_main_profile);
webrtc::CodecCapability opus_codec_capability();

// Every URL of `servers` that begins with "turn:" or "turns:" (case-sensitive), in server order and
// URL order.
std::vector<std::string> collect_turn_urls(std::span<const IceServer> servers);

// The setting naming the STUN servers a session falls back on: "stun:" or "stuns:" URLs separated by
// commas, one server each. Unset: two public STUN servers.
inline constexpr std::string_view kDefaultStunVariable = "VELKOR_DEFAULT_STUN_URLS";

// The STUN-only servers a session falls back on (kDefaultStunVariable), no credentials. An unreadable
// setting is logged and the public servers serve.
std::vector<IceServer> default_ice_servers();
// The setting's text as STUN URLs, or why it is not.
std::expected<std::vector<std::string>, std::string> parse_stun_urls(std::string_view text);

// The first well-formed "stun:host[:port]" URL as the stack's "stun://host:port" (port 3478 when
// absent); nothing when there is none.
std::optional<std::string> stack_stun_server(std::span<const IceServer> servers);

// Every well-formed TURN URL of a server with a username and a credential, as the stack's
// "turn(s)://user:pass@host:port[?transport=udp|tcp]" (user and password percent-encoded; port 3478,
// or 5349 for turns, when absent). URLs of servers without both credentials are left out: a TURN
// server admits nobody without them. These texts carry secrets: never log them.
std::vector<std::string> stack_turn_servers(std::span<const IceServer> servers);

// How the stack builds one viewer's peer connection, but for the transport feedback callback: the
// session's video codec and Opus, its ICE servers and the chosen ICE port and addresses (none for
// the unspecified fallback, so that the stack gathers on every address itself).
webrtc::PeerConnectionSetup peer_connection_setup(Codec codec, bool h264_main_profile,
                                                  std::span<const IceServer> ice_servers,
                                                  const IceBindChoice& ice_bind);

// Adds a sending track for `codec` (video or audio by its MIME type) to the peer connection with a
// fresh random SSRC: the track, its RTP sender and the SSRC, or the stack's error.
boost::asio::awaitable<std::expected<webrtc::AddedTrack, ConnectionError>> add_media_track(
    std::shared_ptr<webrtc::PeerConnection> peer_connection, webrtc::CodecCapability codec,
    std::string track_id, std::string stream_id);

}  // namespace velkor::server
