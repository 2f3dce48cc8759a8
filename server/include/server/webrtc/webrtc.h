#pragma once
// What a viewer connection needs of the WebRTC stack: a peer connection with its local tracks and
// data channels, the RTCP the viewer sends per track, and the stack's events. The connection tasks
// are written against these interfaces; one implementation drives GStreamer's webrtcbin, and tests
// drive the tasks with doubles.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/webrtc/connection_error.h"

namespace velkor::server::webrtc {

enum class PeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
enum class IceConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};
enum class IceGatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
enum class SignalingState : std::uint8_t {
  Unspecified = 0,
  Stable = 1,
  HaveLocalOffer = 2,
  HaveRemoteOffer = 3,
  HaveLocalPranswer = 4,
  HaveRemotePranswer = 5,
  Closed = 6,
};
enum class SdpType : std::uint8_t { Unspecified = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
enum class MediaKind : std::uint8_t { Video, Audio };

// The names log lines print ("connected", "failed", ...).
std::string_view to_string(PeerConnectionState state);
std::string_view to_string(IceConnectionState state);
std::string_view to_string(IceGatheringState state);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// A candidate as the W3C dictionary carries it, local or remote.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  bool operator==(const IceCandidateInit&) const = default;
};

struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// One codec the host offers to send.
struct CodecCapability {
  std::string mime_type;  // "video/H264", "video/VP9", "audio/opus", ...
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0: not given
  std::uint8_t payload_type = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  bool operator==(const CodecCapability&) const = default;
};

// A codec the viewer agreed to, as the RTP sender reports it after negotiation.
struct NegotiatedCodec {
  std::uint8_t payload_type = 0;
  std::string mime_type;
  std::uint32_t clock_rate = 0;
};

// The RTCP packet kinds a connection acts on; everything else arrives as Other.
namespace rtcp {
struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // of 256
  std::int32_t total_lost = 0;
};
struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> blocks;
};
// Transport-wide congestion-control feedback; its packet results travel through the congestion path.
struct TransportFeedback {
  std::uint32_t media_ssrc = 0;
};
struct Remb {
  float bitrate_bps = 0;
};
struct Pli {
  std::uint32_t media_ssrc = 0;
};
struct Fir {
  std::uint32_t media_ssrc = 0;
};
struct Other {};
}  // namespace rtcp

using RtcpPacket = std::variant<rtcp::ReceiverReport, rtcp::TransportFeedback, rtcp::Remb, rtcp::Pli,
                                rtcp::Fir, rtcp::Other>;
// The packets of one received compound packet that concern one track, in order.
using RtcpBatch = std::vector<RtcpPacket>;

// One sent packet's fate as a transport-wide feedback report settled it.
struct TwccPacketResult {
  std::uint16_t sequence = 0;                   // transport-wide sequence number
  std::int64_t send_time_us = 0;                // local send time
  std::optional<std::int64_t> arrival_time_us;  // remote arrival, when the viewer received it
  std::uint32_t size_bytes = 0;                 // RTP payload bytes
  bool received = false;
};

// One encoded frame for a local track; `data` is shared, never copied.
struct MediaSample {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::chrono::nanoseconds duration{0};
  std::uint32_t packet_timestamp = 0;  // RTP timestamp at the track's clock rate
  std::uint64_t pts_ns = 0;            // presentation time on the shared capture clock
};

// The stack's sender object of a local track.
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // The codecs negotiated for this sender, preferred first; empty before negotiation.
  virtual boost::asio::awaitable<std::expected<std::vector<NegotiatedCodec>, ConnectionError>>
  send_codecs() = 0;
};

// A local sample track: the host writes samples, the stack packetizes and sends them.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // Packetizes and sends one sample without waiting; fails with the stack's text.
  virtual std::expected<void, ConnectionError> write_sample(const MediaSample& sample, std::uint32_t ssrc,
                                                            std::uint8_t payload_type) = 0;
  // The next RTCP the viewer sent about this track; nothing once the sender is closed or failed.
  virtual boost::asio::awaitable<std::optional<RtcpBatch>> read_rtcp() = 0;
};

struct AddedTrack {
  std::shared_ptr<LocalTrack> track;
  std::shared_ptr<RtpSender> sender;
  std::uint32_t ssrc = 0;
};

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;  // pre-negotiated id; absent: announced in-band
};

struct DataChannelEvent {
  enum class Kind : std::uint8_t { Message, Open, Close, Other };
  Kind kind = Kind::Other;
  std::vector<std::uint8_t> data;  // a message's bytes
  bool is_string = false;          // the message arrived as text
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual boost::asio::awaitable<std::expected<std::string, ConnectionError>> label() = 0;
  virtual std::optional<std::uint16_t> id() const = 0;
  // The next event; nothing once the channel's events have ended (after its close).
  virtual boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() = 0;
  // Sends binary data, waiting while the channel's buffer is full.
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> send_text(std::string_view text) = 0;
  // Sends at once, or fails when the buffered data plus this message pass the buffer limit or the
  // channel cannot send.
  virtual std::expected<void, ConnectionError> try_send(std::span<const std::uint8_t> bytes) = 0;
};

// The stack's events of one peer connection. The stack calls them one at a time, in the order it
// reported them, on the connection's executor; a callback may wait (the next one waits for it).
class PeerConnectionEvents {
 public:
  virtual ~PeerConnectionEvents() = default;
  virtual boost::asio::awaitable<void> on_negotiation_needed() { co_return; }
  // A local candidate; the end of gathering comes through on_ice_gathering_state_change.
  virtual boost::asio::awaitable<void> on_ice_candidate(IceCandidateInit candidate) = 0;
  virtual boost::asio::awaitable<void> on_ice_candidate_error(std::string text) {
    (void)text;
    co_return;
  }
  virtual boost::asio::awaitable<void> on_signaling_state_change(SignalingState state) {
    (void)state;
    co_return;
  }
  virtual boost::asio::awaitable<void> on_ice_connection_state_change(IceConnectionState state) = 0;
  virtual boost::asio::awaitable<void> on_ice_gathering_state_change(IceGatheringState state) = 0;
  virtual boost::asio::awaitable<void> on_peer_connection_state_change(PeerConnectionState state) = 0;
  // A data channel the viewer opened.
  virtual boost::asio::awaitable<void> on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
  virtual boost::asio::awaitable<void> on_track() { co_return; }
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> set_remote_description(
      SessionDescription description) = 0;
  virtual boost::asio::awaitable<std::expected<SessionDescription, ConnectionError>> create_answer() = 0;
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> set_local_description(
      SessionDescription description) = 0;
  virtual std::optional<SessionDescription> local_description() = 0;
  virtual std::optional<SessionDescription> remote_description() = 0;
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> add_ice_candidate(
      IceCandidateInit candidate) = 0;
  // Closes the connection and stops its media; later calls do nothing.
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> close() = 0;
  // Adds a local sample track sending `codec` with the given SSRC.
  virtual boost::asio::awaitable<std::expected<AddedTrack, ConnectionError>> add_track(
      std::string track_id, std::string stream_id, MediaKind kind, CodecCapability codec,
      std::uint32_t ssrc) = 0;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<DataChannel>, ConnectionError>>
  create_data_channel(std::string label, DataChannelOptions options) = 0;
};

// How one peer connection is built.
struct PeerConnectionSetup {
  CodecCapability video;
  CodecCapability audio;
  // The first STUN server as "stun://host:port"; absent: none.
  std::optional<std::string> stun_server;
  // TURN servers as "turn(s)://user:pass@host:port" (credentials percent-encoded); never logged.
  std::vector<std::string> turn_servers;
  // The one UDP port every ICE socket binds, and the local addresses to gather on (empty: the
  // stack's own choice of every address).
  std::uint16_t port = 0;
  std::vector<std::string> local_addresses;
  // Each transport-wide feedback report's settled packets, on a streaming thread.
  std::function<void(std::vector<TwccPacketResult>)> on_transport_feedback;
};

}  // namespace velkor::server::webrtc
