/*
 * Works in three steps over SDP text: it picks one offered payload for each of the two sending
 * tracks, turns a pick into RTP caps for webrtcbin, and edits the answer webrtcbin produced.
 * Picking goes from m-line to format to that payload's rtpmap and fmtp lines, and a codec test
 * accepts or refuses the result. A pick holds its own reference to the offered caps, which the
 * preferences step copies before changing. The answer step parses a message of its own, removes
 * what belongs to other payloads, then adds the lines still absent. Nothing is remembered between
 * calls.
 */
#include "connection/webrtcbin_sdp.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/glib_ptr.h"

namespace velkor::server::webrtc {

namespace {

using SdpMessagePtr = platform::GstSdpMessagePtr<GstSDPMessage>;

// The message is put under its owner before the result is tested, so one allocated by a failed
// parse is freed as well. `what` only names the text in the error.
std::expected<SdpMessagePtr, std::string> parse_sdp(std::string_view text, std::string_view what) {
  GstSDPMessage* message = nullptr;
  const std::string owned(text);
  // GStreamer reads up to a terminating null, which a string_view does not promise, hence the
  // owned copy.
  const GstSDPResult result = gst_sdp_message_new_from_text(owned.c_str(), &message);
  SdpMessagePtr parsed(message);
  if (result != GST_SDP_OK || !message) return std::unexpected(fmt::format("{} is not SDP", what));
  // Parsing can succeed on text that has no m-line at all; callers would have nothing to work on.
  if (gst_sdp_message_medias_len(message) == 0) return std::unexpected(fmt::format("{} has no media", what));
  return parsed;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads the leading digits and ignores what follows, so "48000/2" gives 48000. Empty text, a
// leading space or sign, and a number too large for unsigned give nullopt.
std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The value of `key` in an fmtp parameter list ("a=1;b=2").
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  // Takes one ';' item per turn, and the first match wins. Only the item's key is lowered, so
  // callers must pass `key` in lower case; the value keeps its case.
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto equals = item.find('=');
    if (equals != std::string_view::npos && lower(item.substr(0, equals)) == key) {
      return std::string(item.substr(equals + 1));
    }
    // On the last item `end` is npos and npos + 1 wraps to 0, which would remove nothing and loop
    // for ever.
    if (end == std::string_view::npos) break;
    fmtp.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// What the offer says of one payload: its rtpmap and fmtp lines.
struct OfferedFormat {
  std::string encoding;  // lower case
  unsigned clock_rate = 0;
  std::string fmtp;
};

// Gathers the lines of one payload from the whole m-line, in whatever order they stand. A payload
// without an rtpmap gives nullopt, even if it has an fmtp line, because its encoding is unknown.
std::optional<OfferedFormat> offered_format(const GstSDPMedia* media, unsigned pt) {
  OfferedFormat format;
  bool mapped = false;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    const std::string_view key(attribute->key);
    const std::string_view value(attribute->value ? attribute->value : "");
    const auto space = value.find(' ');
    // Both kinds of line begin with the payload type and a space, as in "96 H264/90000". An
    // unreadable number is nullopt, which never equals `pt`.
    if (space == std::string_view::npos || parse_unsigned(value.substr(0, space)) != pt) continue;
    const std::string_view rest = value.substr(space + 1);
    if (key == "rtpmap") {
      const auto slash = rest.find('/');
      format.encoding = lower(rest.substr(0, slash));
      if (slash != std::string_view::npos) {
        const std::string_view clock = rest.substr(slash + 1);
        // Audio may add a channel count: "opus/48000/2" leaves "48000/2" here and gives 48000. A
        // missing or unreadable clock becomes 0.
        format.clock_rate = parse_unsigned(clock.substr(0, clock.find('/'))).value_or(0);
      }
      mapped = true;
    } else if (key == "fmtp") {
      format.fmtp = std::string(rest);
    }
  }
  if (!mapped) return std::nullopt;
  return format;
}

// Whether one offered payload fits the wanted codec.
using PayloadTest = bool (*)(const OfferedFormat&, const CodecCapability&);

// Packetization mode must be written out as 1; an offer that leaves it out is refused.
bool is_h264(const OfferedFormat& format, const CodecCapability& video) {
  if (format.encoding != "h264" || fmtp_value(format.fmtp, "packetization-mode") != "1") return false;
  // Profile and constraints are the first four digits; any level will do.
  const std::string wanted = lower(fmtp_value(video.fmtp, "profile-level-id").value_or("42e0").substr(0, 4));
  // With a wanted "42e01f" the prefix is "42e0", so an offered "42E034" fits and "640c1f" does
  // not. An offer without the field becomes an empty string and fails the length test, while a
  // capability without it stands for "42e0".
  const std::string offered = lower(fmtp_value(format.fmtp, "profile-level-id").value_or(""));
  return offered.size() == 6 && offered.starts_with(wanted);
}

// A missing profile-id counts as "0" on either side, so a bare VP9 offer fits a capability that
// names no profile.
bool is_vp9(const OfferedFormat& format, const CodecCapability& video) {
  return format.encoding == "vp9" && fmtp_value(format.fmtp, "profile-id").value_or("0") ==
                                         fmtp_value(video.fmtp, "profile-id").value_or("0");
}

bool is_opus(const OfferedFormat& format, const CodecCapability&) {
  return format.encoding == "opus" && format.clock_rate == 48000;
}

// The m-line's own extmap lines are searched first and the session-level ones only if those give
// no id.
std::optional<std::uint8_t> twcc_extension_id(const GstSDPMessage* message, const GstSDPMedia* media) {
  auto find_in = [](auto count, auto value_at) -> std::optional<std::uint8_t> {
    for (guint i = 0; i < count; ++i) {
      const std::string_view value = value_at(i);
      const auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      std::string_view uri = value.substr(space + 1);
      // Extension attributes may follow the URI after another space; they are cut off so that the
      // comparison sees the URI alone.
      uri = uri.substr(0, uri.find(' '));
      if (uri != kTwccExtensionUri) continue;
      const std::string_view id_text = value.substr(0, std::min(space, value.find('/')));
      if (auto id = parse_unsigned(id_text); id && *id >= 1 && *id <= 255)
        return static_cast<std::uint8_t>(*id);
    }
    return std::nullopt;
  };
  // The count covers attributes of every key while `i` numbers extmap lines only. Past the last
  // extmap the lookup gives null, which becomes an empty view and is skipped for having no space.
  auto in_media = find_in(gst_sdp_media_attributes_len(media), [&](guint i) {
    const gchar* v = gst_sdp_media_get_attribute_val_n(media, "extmap", i);
    return std::string_view(v ? v : "");
  });
  if (in_media) return in_media;
  return find_in(gst_sdp_message_attributes_len(message), [&](guint i) {
    const gchar* v = gst_sdp_message_get_attribute_val_n(message, "extmap", i);
    return std::string_view(v ? v : "");
  });
}

// Only the first m-line of the kind is considered: if none of its payloads fits, the search fails
// without looking at a later one. Payloads are tried in the order the offer lists them.
std::expected<OfferedPayload, std::string> choose_in(const GstSDPMessage* message, MediaKind kind,
                                                     PayloadTest test, const CodecCapability& capability) {
  const char* media_name = kind == MediaKind::Video ? "video" : "audio";
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    if (std::string_view(gst_sdp_media_get_media(media)) != media_name) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const auto pt = parse_unsigned(gst_sdp_media_get_format(media, f));
      // An RTP payload type has seven bits, so larger numbers and formats that are not numbers are
      // passed over.
      if (!pt || *pt > 127) continue;
      const auto format = offered_format(media, *pt);
      if (!format || !test(*format, capability)) continue;
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, static_cast<gint>(*pt));
      if (!caps || gst_caps_get_size(caps) == 0) {
        if (caps) gst_caps_unref(caps);
        continue;
      }
      // webrtcbin reads the offer's payloads as RTP caps in the same way.
      gst_structure_set_name(gst_caps_get_structure(caps, 0), "application/x-rtp");
      OfferedPayload chosen;
      chosen.kind = kind;
      // The index counts m-lines of all kinds, so it is the position in the whole offer.
      chosen.mline = i;
      chosen.payload_type = static_cast<std::uint8_t>(*pt);
      chosen.twcc_extension_id = twcc_extension_id(message, media);
      // The reference from gst_sdp_media_get_caps_from_media passes to `chosen`, whose destructor
      // releases it; copies take references of their own.
      chosen.offered_caps = caps;
      return chosen;
    }
    return std::unexpected(fmt::format("offer has no {} payload of {}", media_name, capability.mime_type));
  }
  return std::unexpected(fmt::format("offer has no {} m-line", media_name));
}

// Builds the caps field name: type "nack" with parameter "pli" gives "rtcp-fb-nack-pli", and
// "nack" alone gives "rtcp-fb-nack".
std::string feedback_field(const RtcpFeedback& feedback) {
  return feedback.parameter.empty() ? fmt::format("rtcp-fb-{}", feedback.type)
                                    : fmt::format("rtcp-fb-{}-{}", feedback.type, feedback.parameter);
}

GstSDPMedia* mutable_media(GstSDPMessage* message, guint index) {
  // The message owns its media; editing them in place is how GstSDPMessage is changed.
  return const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, index));
}

// The payload type an attribute value ("96 H264/90000", "96 apt=97") is about.
std::optional<unsigned> attribute_payload(std::string_view value) {
  return parse_unsigned(value.substr(0, value.find(' ')));
}

// Walks backwards because a removal shifts the later attributes down; a forward walk would skip
// the one after each removal. The views handed to `drop` point into the attribute and must not be
// kept.
void remove_attributes_if(GstSDPMedia* media, const auto& drop) {
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (drop(std::string_view(attribute->key), std::string_view(attribute->value ? attribute->value : ""))) {
      gst_sdp_media_remove_attribute(media, i);
    }
  }
}

// Key and value must match exactly, and an attribute without a value equals an empty one.
bool has_attribute(const GstSDPMedia* media, std::string_view key, std::string_view value) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (key == attribute->key && value == (attribute->value ? attribute->value : "")) return true;
  }
  return false;
}

void add_attribute(GstSDPMedia* media, std::string_view key, const std::string& value) {
  const std::string k(key);
  gst_sdp_media_add_attribute(media, k.c_str(), value.c_str());
}

// The retransmission payloads must be collected first, since the fmtp lines that name them are
// among those filtered below. For track payload 96, "97 apt=96" keeps 97 and "99 apt=98" does not
// keep 99.
void complete_track(GstSDPMedia* media, const AnswerTrack& track) {
  // The track's payload and the retransmission payloads repairing it stay; other codecs go.
  std::set<unsigned> kept{track.payload_type};
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    const std::string_view value(attribute->value ? attribute->value : "");
    if (std::string_view(attribute->key) != "fmtp") continue;
    const auto pt = attribute_payload(value);
    // Cuts off the payload type: "97 apt=96" leaves "apt=96".
    const auto apt = fmtp_value(value.substr(std::min(value.size(), value.find(' ') + 1)), "apt");
    if (pt && apt && parse_unsigned(*apt) == track.payload_type) kept.insert(*pt);
  }
  for (guint f = gst_sdp_media_formats_len(media); f-- > 0;) {
    const auto pt = parse_unsigned(gst_sdp_media_get_format(media, f));
    if (!pt || !kept.contains(*pt)) gst_sdp_media_remove_format(media, f);
  }
  // Attributes not tied to a payload, such as the direction, stay. A wildcard feedback line ("*
  // nack") starts with no number and goes; the track's own feedback is added below.
  remove_attributes_if(media, [&](std::string_view key, std::string_view value) {
    if (key != "rtpmap" && key != "fmtp" && key != "rtcp-fb") return false;
    const auto pt = attribute_payload(value);
    return !pt || !kept.contains(*pt);
  });
  for (const auto& feedback : track.feedback) {
    const std::string line =
        feedback.parameter.empty()
            ? fmt::format("{} {}", track.payload_type, feedback.type)
            : fmt::format("{} {} {}", track.payload_type, feedback.type, feedback.parameter);
    if (!has_attribute(media, "rtcp-fb", line)) add_attribute(media, "rtcp-fb", line);
  }
  if (track.twcc_extension_id) {
    const std::string line = fmt::format("{} {}", *track.twcc_extension_id, kTwccExtensionUri);
    if (!has_attribute(media, "extmap", line)) add_attribute(media, "extmap", line);
  }
  const std::string msid = fmt::format("{} {}", track.stream_id, track.track_id);
  // Differing msid lines go before the check, so the wanted one is not added beside an older
  // identity.
  remove_attributes_if(
      media, [&](std::string_view key, std::string_view value) { return key == "msid" && value != msid; });
  if (!has_attribute(media, "msid", msid)) add_attribute(media, "msid", msid);
}

}  // namespace

// Each copy holds its own caps reference, so copies can be destroyed in any order.
OfferedPayload::OfferedPayload(const OfferedPayload& other)
    : kind(other.kind),
      mline(other.mline),
      payload_type(other.payload_type),
      twcc_extension_id(other.twcc_extension_id),
      offered_caps(other.offered_caps ? gst_caps_ref(other.offered_caps) : nullptr) {}

OfferedPayload& OfferedPayload::operator=(const OfferedPayload& other) {
  if (this == &other) return *this;
  GstCaps* previous = offered_caps;
  kind = other.kind;
  mline = other.mline;
  payload_type = other.payload_type;
  twcc_extension_id = other.twcc_extension_id;
  offered_caps = other.offered_caps ? gst_caps_ref(other.offered_caps) : nullptr;
  // Released only after the new reference is taken: both objects may share the same caps, and the
  // last reference must not go in between.
  if (previous) gst_caps_unref(previous);
  return *this;
}

OfferedPayload::~OfferedPayload() {
  if (offered_caps) gst_caps_unref(offered_caps);
}

// The MIME type is compared without regard to case, and an unsupported one fails before the
// offer's payloads are looked at. Video is settled first, so when both kinds are missing the error
// speaks of video.
std::expected<OfferChoice, std::string> choose_offered_payloads(std::string_view offer_sdp,
                                                                const CodecCapability& video) {
  auto message = parse_sdp(offer_sdp, "offer");
  if (!message) return std::unexpected(message.error());
  const std::string mime = lower(video.mime_type);
  PayloadTest video_test = nullptr;
  if (mime == "video/h264") {
    video_test = is_h264;
  } else if (mime == "video/vp9") {
    video_test = is_vp9;
  } else {
    return std::unexpected(fmt::format("no RTP payloader for {}", video.mime_type));
  }
  auto chosen_video = choose_in(message->get(), MediaKind::Video, video_test, video);
  if (!chosen_video) return std::unexpected(chosen_video.error());
  auto chosen_audio =
      choose_in(message->get(), MediaKind::Audio, is_opus, CodecCapability{.mime_type = "audio/opus"});
  if (!chosen_audio) return std::unexpected(chosen_audio.error());
  // OfferedPayload declares a copy constructor and no move, so these are copies that each add a
  // caps reference; the locals drop theirs on return.
  return OfferChoice{std::move(*chosen_video), std::move(*chosen_audio)};
}

GstCaps* codec_preferences(const OfferedPayload& offered, const CodecCapability& capability) {
  // `offered_caps` must be non-null and not empty. The copy is needed because the original may be
  // shared and must stay unchanged; truncating leaves the one structure edited below.
  GstCaps* caps = gst_caps_truncate(gst_caps_copy(offered.offered_caps));
  GstStructure* s = gst_caps_get_structure(caps, 0);
  // A capability that lists feedback replaces the offer's rtcp-fb fields altogether; one with an
  // empty list leaves them as offered.
  if (!capability.feedback.empty()) {
    gst_structure_filter_and_map_in_place(
        s,
        [](GQuark field, GValue*, gpointer) -> gboolean {
          // Returning false removes the field.
          return !std::string_view(g_quark_to_string(field)).starts_with("rtcp-fb-");
        },
        nullptr);
    for (const auto& feedback : capability.feedback) {
      gst_structure_set(s, feedback_field(feedback).c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
  }
  if (offered.twcc_extension_id) {
    // Id 3 becomes the field "extmap-3" holding the URI.
    const std::string field = fmt::format("extmap-{}", *offered.twcc_extension_id);
    const std::string uri(kTwccExtensionUri);
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  }
  return caps;
}

std::expected<std::string, std::string> complete_answer(std::string_view answer_sdp,
                                                        const std::vector<AnswerTrack>& tracks) {
  auto message = parse_sdp(answer_sdp, "answer");
  if (!message) return std::unexpected(message.error());
  GstSDPMessage* sdp = message->get();
  for (const auto& track : tracks) {
    const char* media_name = track.kind == MediaKind::Video ? "video" : "audio";
    bool found = false;
    // Stops at the first m-line of the track's kind; later ones of that kind are left untouched.
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp) && !found; ++i) {
      GstSDPMedia* media = mutable_media(sdp, i);
      if (std::string_view(gst_sdp_media_get_media(media)) != media_name) continue;
      complete_track(media, track);
      found = true;
    }
    if (!found) return std::unexpected(fmt::format("answer has no {} m-line", media_name));
  }
  // An answer without an application m-line is accepted; there is then nothing to announce the
  // size on.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = mutable_media(sdp, i);
    if (std::string_view(gst_sdp_media_get_media(media)) != "application") continue;
    const std::string size = std::to_string(kAnswerMaxMessageSize);
    remove_attributes_if(media, [&](std::string_view key, std::string_view value) {
      return key == "max-message-size" && value != size;
    });
    if (!has_attribute(media, "max-message-size", size)) add_attribute(media, "max-message-size", size);
  }
  // The text is allocated by GStreamer, so it is copied into the string before it is freed.
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string edited(text);
  g_free(text);
  return edited;
}

}  // namespace velkor::server::webrtc
