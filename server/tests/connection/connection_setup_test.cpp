// The fixed pieces of a peer connection: codec rows, video feedback, ICE servers in the stack's
// form, the fallback STUN servers and the track step.

#include "connection/connection_setup.h"

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"

namespace {

namespace webrtc = velkor::server::webrtc;
using velkor::server::Codec;
using velkor::server::IceServer;
using velkor::server::kCodecAv1;
using velkor::server::kCodecH264;
using velkor::server::kCodecVp9;

IceServer setup_ice_server(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
                           std::optional<std::string> credential = std::nullopt) {
  IceServer server;
  for (auto& url : urls) server.add_urls(std::move(url));
  if (username) server.set_username(*username);
  if (credential) server.set_credential(*credential);
  return server;
}

// A peer connection that only takes tracks: records what it was asked and answers as told.
class TrackTakingPeer final : public webrtc::PeerConnection {
 public:
  struct Call {
    std::string track_id;
    std::string stream_id;
    webrtc::MediaKind kind;
    webrtc::CodecCapability codec;
    std::uint32_t ssrc;
  };
  std::vector<Call> calls;
  std::optional<std::string> refusal;

  // Plain functions build the answers: values made inside a coroutine body miscompile on g++ 12.
  std::expected<webrtc::AddedTrack, velkor::server::ConnectionError> take(std::string track_id,
                                                                          std::string stream_id,
                                                                          webrtc::MediaKind kind,
                                                                          webrtc::CodecCapability codec,
                                                                          std::uint32_t ssrc) {
    calls.push_back(Call{std::move(track_id), std::move(stream_id), kind, std::move(codec), ssrc});
    if (refusal) return velkor::server::connection_failure(*refusal);
    // The stack's own idea of the SSRC does not matter: the step reports the one it drew.
    return webrtc::AddedTrack{.track = nullptr, .sender = nullptr, .ssrc = 0};
  }
  static std::unexpected<velkor::server::ConnectionError> unused() {
    return velkor::server::connection_failure(std::string("unused"));
  }

  boost::asio::awaitable<std::expected<webrtc::AddedTrack, velkor::server::ConnectionError>> add_track(
      std::string track_id, std::string stream_id, webrtc::MediaKind kind, webrtc::CodecCapability codec,
      std::uint32_t ssrc) override {
    auto answer = take(std::move(track_id), std::move(stream_id), kind, std::move(codec), ssrc);
    co_return answer;
  }
  boost::asio::awaitable<std::expected<void, velkor::server::ConnectionError>> set_remote_description(
      webrtc::SessionDescription) override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<webrtc::SessionDescription, velkor::server::ConnectionError>>
  create_answer() override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<void, velkor::server::ConnectionError>> set_local_description(
      webrtc::SessionDescription) override {
    co_return unused();
  }
  std::optional<webrtc::SessionDescription> local_description() override { return std::nullopt; }
  std::optional<webrtc::SessionDescription> remote_description() override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, velkor::server::ConnectionError>> add_ice_candidate(
      webrtc::IceCandidateInit) override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<void, velkor::server::ConnectionError>> close() override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<webrtc::DataChannel>, velkor::server::ConnectionError>>
  create_data_channel(std::string, webrtc::DataChannelOptions) override {
    co_return unused();
  }
};

std::expected<webrtc::AddedTrack, velkor::server::ConnectionError> setup_add_track(
    const std::shared_ptr<TrackTakingPeer>& peer, webrtc::CodecCapability codec, std::string track_id,
    std::string stream_id) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(
      context,
      velkor::server::add_media_track(peer, std::move(codec), std::move(track_id), std::move(stream_id)),
      boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace

TEST(ConnectionSetup, VideoFeedbackIsTheFiveMechanismsInOfferOrder) {
  const std::vector<webrtc::RtcpFeedback> expected = {
      {"transport-cc", ""}, {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  EXPECT_EQ(velkor::server::video_rtcp_feedback(), expected);
}

TEST(ConnectionSetup, TheSessionCodecPicksOneVideoRow) {
  struct Case {
    Codec codec;
    bool main_profile;
    const char* mime;
    std::uint8_t payload_type;
    const char* fmtp;
  };
  const std::vector<Case> cases = {
      {velkor::remote_desktop::v1::CODEC_UNSPECIFIED, false, "video/H264", 102,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e033"},
      {kCodecH264, true, "video/H264", 102,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d0033"},
      {kCodecAv1, true, "video/AV1", 45, "level-idx=13;profile=0;tier=0"},
      {kCodecVp9, true, "video/VP9", 98, "profile-id=0"},
      {static_cast<Codec>(4), false, "video/VP9", 98, "profile-id=0"},
  };
  for (const auto& c : cases) {
    const auto row = velkor::server::video_codec_capability(c.codec, c.main_profile);
    EXPECT_EQ(row.mime_type, c.mime) << c.codec;
    EXPECT_EQ(row.payload_type, c.payload_type) << c.codec;
    EXPECT_EQ(row.fmtp, c.fmtp) << c.codec;
    EXPECT_EQ(row.clock_rate, 90000U) << c.codec;
    EXPECT_EQ(row.channels, 0U) << c.codec;
    EXPECT_EQ(row.feedback, velkor::server::video_rtcp_feedback()) << c.codec;
  }
}

TEST(ConnectionSetup, OpusIsStereoWithInBandFecAndNoFeedbackOfItsOwn) {
  const webrtc::CodecCapability expected{.mime_type = "audio/opus",
                                         .clock_rate = 48000,
                                         .channels = 2,
                                         .payload_type = 111,
                                         .fmtp = "minptime=10;useinbandfec=1;stereo=1",
                                         .feedback = {}};
  EXPECT_EQ(velkor::server::opus_codec_capability(), expected);
}

TEST(ConnectionSetup, TurnUrlsAreCollectedByExactSchemeInServerAndUrlOrder) {
  const std::vector<IceServer> servers = {
      setup_ice_server({"stun:stun.example.org:3478", "turn:turn.example.org:3478?transport=udp"}, "u", "p"),
      setup_ice_server(
          {"TURN:caps.example.org", "turns:turn.example.org:443", "turnsx.example.org", "turn:"}),
      setup_ice_server({"turn", "tur", "stuns:s.example.org", "turns"}),
  };
  const std::vector<std::string> expected = {"turn:turn.example.org:3478?transport=udp",
                                             "turns:turn.example.org:443", "turn:"};
  EXPECT_EQ(velkor::server::collect_turn_urls(servers), expected);
  EXPECT_TRUE(velkor::server::collect_turn_urls({}).empty());
}

TEST(ConnectionSetup, TheFallbackStunServersAreASetting) {
  struct StunSettingCase {
    std::string text;
    std::vector<std::string> urls;  // empty: refused
  };
  const std::vector<StunSettingCase> cases = {
      {"stun:127.0.0.1:3478", {"stun:127.0.0.1:3478"}},
      {" stun:a.example.org , stuns:b.example.org:5349", {"stun:a.example.org", "stuns:b.example.org:5349"}},
      {"", {}},
      {"stun:", {}},
      {"turn:t.example.org", {}},
      {"stun:a.example.org,,stun:b.example.org", {}},
      {"stun:a.example.org x", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = velkor::server::parse_stun_urls(c.text);
    if (c.urls.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      EXPECT_EQ(parsed.value_or(std::vector<std::string>{}), c.urls) << c.text;
    }
  }

  velkor::common::LogCapture capture;
  ::setenv(std::string(velkor::server::kDefaultStunVariable).c_str(), "stun:127.0.0.1:3478", 1);
  auto servers = velkor::server::default_ice_servers();
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers[0].urls(0), "stun:127.0.0.1:3478");
  // Unreadable: the public servers, and a line that says so.
  ::setenv(std::string(velkor::server::kDefaultStunVariable).c_str(), "turn:t.example.org", 1);
  servers = velkor::server::default_ice_servers();
  ::unsetenv(std::string(velkor::server::kDefaultStunVariable).c_str());
  EXPECT_EQ(servers.size(), 2U);
  EXPECT_FALSE(capture.lines().empty());
}

TEST(ConnectionSetup, DefaultServersAreTwoPublicStunServersWithoutCredentials) {
  const auto servers = velkor::server::default_ice_servers();
  ASSERT_EQ(servers.size(), 2U);
  std::set<std::string> hosts;
  for (const auto& server : servers) {
    ASSERT_EQ(server.urls_size(), 1);
    EXPECT_TRUE(server.urls(0).starts_with("stun:")) << server.urls(0);
    EXPECT_FALSE(server.has_username());
    EXPECT_FALSE(server.has_credential());
    hosts.insert(server.urls(0));
  }
  EXPECT_EQ(hosts.size(), 2U);
  EXPECT_TRUE(velkor::server::collect_turn_urls(servers).empty());
  // Both are in the form the stack takes.
  for (const auto& server : servers) {
    EXPECT_TRUE(velkor::server::stack_stun_server(std::span(&server, 1))) << server.urls(0);
  }
}

TEST(ConnectionSetup, TheFirstWellFormedStunUrlBecomesTheStacksStunServer) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first of several",
       {setup_ice_server({"turn:t.example.org"}),
        setup_ice_server({"stun:a.example.org:19302", "stun:b.example.org:3478"})},
       "stun://a.example.org:19302"},
      {"default port", {setup_ice_server({"stun:a.example.org"})}, "stun://a.example.org:3478"},
      {"IPv4 and IPv6 hosts", {setup_ice_server({"stun:[2001:db8::7]:3479"})}, "stun://[2001:db8::7]:3479"},
      {"malformed ones are passed over",
       {setup_ice_server({"stun:", "stun:a b:3478", "stun:x@evil.example.org", "stun:a.example.org:0",
                          "stun:a.example.org:70000", "stun:a.example.org:", "stun:[::1",
                          "stun:a.example.org?transport=udp", "stun:192.0.2.1:3478"})},
       "stun://192.0.2.1:3478"},
      {"other schemes",
       {setup_ice_server({"STUN:a.example.org", "stuns:a.example.org", "turn:a.example.org"})},
       std::nullopt},
      {"no servers", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velkor::server::stack_stun_server(c.servers), c.expected) << c.name;
  }
}

TEST(ConnectionSetup, TurnUrlsWithCredentialsBecomeTheStacksTurnServers) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"default ports by scheme",
       {setup_ice_server({"turn:t.example.org", "turns:t.example.org", "stun:s.example.org"}, "user",
                         "secret")},
       {"turn://user:secret@t.example.org:3478", "turns://user:secret@t.example.org:5349"}},
      {"credentials percent-encoded",
       {setup_ice_server({"turn:192.0.2.9:3478"}, "1700000000:viewer@x", "p/ss w%rd=+")},
       {"turn://1700000000%3Aviewer%40x:p%2Fss%20w%25rd%3D%2B@192.0.2.9:3478"}},
      {"transport kept",
       {setup_ice_server({"turn:t.example.org:80?transport=tcp", "turn:[2001:db8::1]?transport=udp"}, "u",
                         "p")},
       {"turn://u:p@t.example.org:80?transport=tcp", "turn://u:p@[2001:db8::1]:3478?transport=udp"}},
      {"unknown transport or other parameters left out",
       {setup_ice_server({"turn:t.example.org?transport=sctp", "turn:t.example.org?foo=1",
                          "turn:t.example.org?transport=tcp&x=1"},
                         "u", "p")},
       {}},
      {"malformed hosts and ports left out",
       {setup_ice_server({"turn:", "turn:x@t.example.org", "turn:t.example.org/path", "turn:t.example.org:0",
                          "turn:[fe80::1%eth0]:3478", "turn:t.example.org:99999"},
                         "u", "p")},
       {}},
      {"servers without both credentials left out",
       {setup_ice_server({"turn:a.example.org"}), setup_ice_server({"turn:b.example.org"}, "u"),
        setup_ice_server({"turn:c.example.org"}, std::nullopt, "p"),
        setup_ice_server({"turn:d.example.org"}, "", "p"),
        setup_ice_server({"turn:e.example.org"}, "u", "p")},
       {"turn://u:p@e.example.org:3478"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velkor::server::stack_turn_servers(c.servers), c.expected) << c.name;
  }
}

TEST(ConnectionSetup, TheSetupCarriesCodecsServersAndTheIcePort) {
  namespace ip = boost::asio::ip;
  const std::vector<IceServer> servers = {
      setup_ice_server({"stun:s.example.org:19302", "turns:t.example.org"}, "u", "p")};
  const velkor::server::IceBindChoice two{
      .port = 23917, .addresses = {ip::make_address("10.0.0.1"), ip::make_address("2001:db8::1")}};
  const auto setup = velkor::server::peer_connection_setup(kCodecVp9, false, servers, two);
  EXPECT_EQ(setup.video, velkor::server::video_codec_capability(kCodecVp9, false));
  EXPECT_EQ(setup.audio, velkor::server::opus_codec_capability());
  EXPECT_EQ(setup.stun_server, "stun://s.example.org:19302");
  EXPECT_EQ(setup.turn_servers, std::vector<std::string>{"turns://u:p@t.example.org:5349"});
  EXPECT_EQ(setup.port, 23917);
  EXPECT_EQ(setup.local_addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));

  // The unspecified fallback hands the stack no address: it gathers on every one itself.
  const velkor::server::IceBindChoice any{.port = 23900, .addresses = {ip::address_v4::any()}};
  const auto fallback = velkor::server::peer_connection_setup(kCodecH264, true, {}, any);
  EXPECT_EQ(fallback.port, 23900);
  EXPECT_TRUE(fallback.local_addresses.empty());
  EXPECT_FALSE(fallback.stun_server);
  EXPECT_TRUE(fallback.turn_servers.empty());
}

TEST(ConnectionSetup, EachTrackGetsItsOwnDrawnSsrcAndTheKindOfItsCodec) {
  auto peer = std::make_shared<TrackTakingPeer>();
  const auto video = setup_add_track(peer, velkor::server::video_codec_capability(kCodecH264, false),
                                     "velkor-desktop-video", "video");
  const auto audio =
      setup_add_track(peer, velkor::server::opus_codec_capability(), "velkor-desktop-audio", "audio");
  const auto again = setup_add_track(peer, velkor::server::video_codec_capability(kCodecH264, false),
                                     "velkor-desktop-video", "video");
  ASSERT_TRUE(video && audio && again);
  ASSERT_EQ(peer->calls.size(), 3U);
  EXPECT_EQ(peer->calls[0].track_id, "velkor-desktop-video");
  EXPECT_EQ(peer->calls[0].stream_id, "video");
  EXPECT_EQ(peer->calls[0].kind, webrtc::MediaKind::Video);
  EXPECT_EQ(peer->calls[0].codec, velkor::server::video_codec_capability(kCodecH264, false));
  EXPECT_EQ(peer->calls[1].track_id, "velkor-desktop-audio");
  EXPECT_EQ(peer->calls[1].stream_id, "audio");
  EXPECT_EQ(peer->calls[1].kind, webrtc::MediaKind::Audio);
  // The SSRC handed to the stack is the one reported, and the same codec draws a new one.
  EXPECT_EQ(video->ssrc, peer->calls[0].ssrc);
  EXPECT_EQ(audio->ssrc, peer->calls[1].ssrc);
  EXPECT_EQ(again->ssrc, peer->calls[2].ssrc);
  EXPECT_NE(video->ssrc, again->ssrc);
}

TEST(ConnectionSetup, ARefusedTrackReturnsTheStacksError) {
  auto peer = std::make_shared<TrackTakingPeer>();
  peer->refusal = "no transceiver for video/AV1";
  const auto added = setup_add_track(peer, velkor::server::video_codec_capability(kCodecAv1, false),
                                     "velkor-desktop-video", "video");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "no transceiver for video/AV1");
}
