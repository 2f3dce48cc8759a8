/*
 * Turns a codec choice and a session's ICE server list into the values a viewer's peer connection
 * is built from. STUN and TURN URLs go through one strict parser and are then rebuilt in the
 * stack's URI form; a URL that fails to parse is skipped and does not fail the setup.
 * peer_connection_setup joins the codecs, URIs and bind choice, while add_media_track works later
 * on a peer connection that already exists. The only state kept between calls is a random engine
 * per thread.
 */
#include "connection/connection_setup.h"

#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "common/settings.h"
#include "common/text.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server {
namespace {

constexpr std::uint16_t kStunDefaultPort = 3478;
constexpr std::uint16_t kTurnsDefaultPort = 5349;
constexpr std::string_view kTurnScheme = "turn:";
constexpr std::string_view kTurnsScheme = "turns:";
constexpr std::string_view kStunScheme = "stun:";
constexpr std::string_view kStunsScheme = "stuns:";

// Public STUN servers; any two serve.
constexpr std::array<std::string_view, 2> kDefaultStunUrls = {"stun:stun.l.google.com:19302",
                                                              "stun:stun.cloudflare.com:3478"};

// The host keeps its brackets when it is IPv6, so that ":port" can be appended without ambiguity.
// An empty transport means the URL had no query.
struct IceServerAddress {
  std::string host;  // a name, an IPv4 address or a bracketed IPv6 address
  std::uint16_t port = 0;
  std::optional<std::string> transport;
};

// ASCII ranges are spelled out so that the result depends neither on the locale nor on the sign of
// char. An underscore is refused.
bool host_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.';
}

// "host[:port][?transport=udp|tcp]" after the scheme (the query only where `with_transport`);
// nothing for anything else, so that no text outside these forms reaches the stack's URI.
std::optional<IceServerAddress> parse_ice_server_address(std::string_view rest, std::uint16_t default_port,
                                                         bool with_transport) {
  IceServerAddress parsed;
  // The query is cut off first, so the host and port parsing below never sees it.
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    const auto parameter = rest.substr(query + 1);
    if (!with_transport || (parameter != "transport=udp" && parameter != "transport=tcp"))
      return std::nullopt;
    parsed.transport = std::string(parameter.substr(parameter.find('=') + 1));
    rest = rest.substr(0, query);
  }
  std::string_view port_text;
  // Brackets are needed because an IPv6 address has colons of its own: "[2001:db8::1]:3479" gives
  // the host "[2001:db8::1]" and the port text "3479".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), error);
    // Boost accepts a zone suffix such as "fe80::1%eth0", so '%' has to be refused separately.
    if (error || rest.substr(1, close - 1).find('%') != std::string_view::npos) return std::nullopt;
    parsed.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    port_text = rest.empty() ? std::string_view{} : rest.substr(1);
  } else {
    const auto colon = rest.find(':');
    parsed.host = std::string(rest.substr(0, colon));
    // all_of is true for an empty string, hence the separate test for an empty host.
    if (parsed.host.empty() || !std::ranges::all_of(parsed.host, host_name_char)) return std::nullopt;
    port_text = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // "host:" must fail here, because empty port text would select the default port below.
    if (colon != std::string_view::npos && port_text.empty()) return std::nullopt;
  }
  if (port_text.empty()) {
    parsed.port = default_port;
  } else {
    const auto port = common::parse_decimal<std::uint16_t>(port_text);
    if (!port || *port == 0) return std::nullopt;
    parsed.port = *port;
  }
  return parsed;
}

// RFC 3986 unreserved bytes stay; everything else is escaped, ':' and '@' above all.
std::string userinfo_encoded(std::string_view text) {
  std::string out;
  // The callback answers true for bytes to escape. A raw ':' in a username would end it early, and
  // a raw '@' would end the whole user part of the URI.
  common::append_percent_encoded(out, text, [](unsigned char byte) {
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    return !unreserved;
  });
  return out;
}

// Whatever does not start with "audio/" in lower case counts as video.
webrtc::MediaKind media_kind_of(const webrtc::CodecCapability& codec) {
  return codec.mime_type.starts_with("audio/") ? webrtc::MediaKind::Audio : webrtc::MediaKind::Video;
}

}  // namespace

// Each thread seeds its own engine on its first call, so no lock is needed. The engine's result
// type may be wider than 32 bits, but its values fit, so the cast loses nothing. Numbers can
// repeat, and nothing here checks that they are unique.
std::uint32_t thread_random_u32() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

std::vector<webrtc::RtcpFeedback> video_rtcp_feedback() {
  return {
      {.type = "transport-cc", .parameter = ""}, {.type = "goog-remb", .parameter = ""},
      {.type = "ccm", .parameter = "fir"},       {.type = "nack", .parameter = ""},
      {.type = "nack", .parameter = "pli"},
  };
}

webrtc::CodecCapability video_codec_capability(Codec codec, bool h264_main_profile) {
  webrtc::CodecCapability capability{.clock_rate = 90000, .channels = 0, .feedback = video_rtcp_feedback()};
  if (codec < kCodecAv1) {
    capability.mime_type = "video/H264";
    capability.payload_type = kH264PayloadType;
    capability.fmtp = fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}",
                                  h264_main_profile ? "4d0033" : "42e033");
  } else if (codec == kCodecAv1) {
    capability.mime_type = "video/AV1";
    capability.payload_type = kAv1PayloadType;
    capability.fmtp = "level-idx=13;profile=0;tier=0";
  } else {
    capability.mime_type = "video/VP9";
    capability.payload_type = kVp9PayloadType;
    capability.fmtp = "profile-id=0";
  }
  return capability;
}

// Opus is signalled over RTP as 48000 Hz with two channels whatever is really encoded; the fmtp's
// stereo=1 is what asks for stereo.
webrtc::CodecCapability opus_codec_capability() {
  return {.mime_type = "audio/opus",
          .clock_rate = 48000,
          .channels = 2,
          .payload_type = kOpusPayloadType,
          .fmtp = "minptime=10;useinbandfec=1;stereo=1",
          .feedback = {}};
}

// Matches on the scheme alone, so a URL that stack_turn_servers leaves out, being malformed or
// without credentials, still appears here.
std::vector<std::string> collect_turn_urls(std::span<const IceServer> servers) {
  std::vector<std::string> urls;
  for (const auto& server : servers) {
    for (const auto& url : server.urls()) {
      if (url.starts_with(kTurnScheme) || url.starts_with(kTurnsScheme)) urls.push_back(url);
    }
  }
  return urls;
}

// One bad entry rejects the whole text. "stun:a, stun:b" gives two URLs and "stun:a," gives one,
// since nothing is left after the last comma, but "stun:a,,stun:b" fails on its empty middle
// entry.
std::expected<std::vector<std::string>, std::string> parse_stun_urls(std::string_view text) {
  std::vector<std::string> urls;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view url = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // For an entry of spaces only, the search returns npos and min caps it at the size, so the
    // view becomes empty. In the next line npos + 1 then wraps to 0 and nothing more is removed.
    url.remove_prefix(std::min(url.find_first_not_of(' '), url.size()));
    url.remove_suffix(url.size() - std::min(url.find_last_not_of(' ') + 1, url.size()));
    const bool stun = url.starts_with(kStunScheme) || url.starts_with(kStunsScheme);
    // Only the scheme and blanks are checked. "stun:a:b" passes here and is skipped later by
    // stack_stun_server, because its port is not a number.
    if (!stun || url == kStunScheme || url == kStunsScheme ||
        url.find_first_of(" \t") != std::string_view::npos) {
      return std::unexpected(fmt::format("\"{}\" is not a stun: or stuns: URL", url));
    }
    urls.emplace_back(url);
  }
  if (urls.empty()) return std::unexpected(std::string("no STUN URL given"));
  return urls;
}

std::vector<IceServer> default_ice_servers() {
  const std::vector<std::string> builtin(kDefaultStunUrls.begin(), kDefaultStunUrls.end());
  const auto urls =
      common::read_setting(kDefaultStunVariable, builtin, parse_stun_urls, kConnectionLogTarget);
  std::vector<IceServer> servers;
  // These servers get no username or credential, so stack_turn_servers passes over them.
  for (const auto& url : urls) servers.emplace_back().add_urls(url);
  return servers;
}

std::optional<std::string> stack_stun_server(std::span<const IceServer> servers) {
  for (const auto& server : servers) {
    for (const std::string_view url : server.urls()) {
      if (!url.starts_with(kStunScheme)) continue;
      if (const auto parsed =
              parse_ice_server_address(url.substr(kStunScheme.size()), kStunDefaultPort, false)) {
        return fmt::format("stun://{}:{}", parsed->host, parsed->port);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> stack_turn_servers(std::span<const IceServer> servers) {
  std::vector<std::string> uris;
  for (const auto& server : servers) {
    if (server.username().empty() || server.credential().empty()) continue;
    for (const std::string_view url : server.urls()) {
      // The two prefixes cannot be confused, as "turns:" has an 's' where "turn:" has its colon.
      const bool secure = url.starts_with(kTurnsScheme);
      if (!secure && !url.starts_with(kTurnScheme)) continue;
      const auto rest = url.substr(secure ? kTurnsScheme.size() : kTurnScheme.size());
      const auto parsed = parse_ice_server_address(rest, secure ? kTurnsDefaultPort : kStunDefaultPort, true);
      if (!parsed) continue;
      // Only the user name and password need escaping, since the parser has already limited the
      // host's characters. "turns:relay.example?transport=tcp" ends in
      // "@relay.example:5349?transport=tcp".
      auto uri =
          fmt::format("{}://{}:{}@{}:{}", secure ? "turns" : "turn", userinfo_encoded(server.username()),
                      userinfo_encoded(server.credential()), parsed->host, parsed->port);
      if (parsed->transport) uri += "?transport=" + *parsed->transport;
      uris.push_back(std::move(uri));
    }
  }
  return uris;
}

webrtc::PeerConnectionSetup peer_connection_setup(Codec codec, bool h264_main_profile,
                                                  std::span<const IceServer> ice_servers,
                                                  const IceBindChoice& ice_bind) {
  webrtc::PeerConnectionSetup setup;
  setup.video = video_codec_capability(codec, h264_main_profile);
  setup.audio = opus_codec_capability();
  setup.stun_server = stack_stun_server(ice_servers);
  setup.turn_servers = stack_turn_servers(ice_servers);
  setup.port = ice_bind.port;
  // The chosen port is passed on in either case; only the address list depends on this test.
  if (!ice_bind.any_address()) {
    for (const auto& address : ice_bind.addresses) setup.local_addresses.push_back(address.to_string());
  }
  return setup;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<std::expected<webrtc::AddedTrack, ConnectionError>> add_media_track(
    std::shared_ptr<webrtc::PeerConnection> peer_connection, webrtc::CodecCapability codec,
    std::string track_id, std::string stream_id) {
  const std::uint32_t ssrc = thread_random_u32();
  // Read before the call below, which moves from codec; inside the argument list the order of
  // evaluation would not be fixed.
  const webrtc::MediaKind kind = media_kind_of(codec);
  auto added = co_await peer_connection->add_track(std::move(track_id), std::move(stream_id), kind,
                                                   std::move(codec), ssrc);
  // Filled in only on success; on failure the stack's error is returned unchanged.
  if (added) added->ssrc = ssrc;
  co_return added;
}

}  // namespace velkor::server
