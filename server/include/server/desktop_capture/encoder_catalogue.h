#pragma once

// The video encoders this machine can run, best first, each with a complete preset; the constants of
// every encoder kind; and the process-wide record of the encoder the capture pipeline runs.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/element_registry.h"
#include "proto/encoder_conf.h"
#include "proto/messages.h"
#include "server/log_targets.h"

namespace velkor::server {

using EncoderConf = remote_desktop::v1::EncoderConf;
using proto::EncoderCase;

// The video codec, as EncoderConf's `codec` carries it from the viewers' messages to the connection
// (the numbers the peers speak: 1 H.264, 2 AV1, 3 VP9, 0 unspecified).
using Codec = remote_desktop::v1::Codec;
inline constexpr Codec kCodecH264 = remote_desktop::v1::CODEC_H264;
inline constexpr Codec kCodecAv1 = remote_desktop::v1::CODEC_AV1;
inline constexpr Codec kCodecVp9 = remote_desktop::v1::CODEC_VP9;

// The name and default frame rate of an EncoderConf that names no encoder.
inline constexpr std::string_view kUnknownEncoderName = "unknown";
inline constexpr std::uint32_t kUnknownEncoderFrameRate = 60;

inline constexpr std::string_view kOpenh264Factory = "openh264enc";

// The constants of one encoder kind (one member of EncoderConf's `encoder`).
struct EncoderKind {
  EncoderCase variant;
  std::string_view factory;     // element factory of the encoder
  std::string_view raw_format;  // raw video format the encoder is fed: "I420" or "NV12"
  Codec codec;                  // kCodecH264, kCodecAv1 or kCodecVp9
  std::uint32_t default_frame_rate;
  std::uint32_t frame_rate_ceiling;  // highest rate kept when swapping to this encoder
};

// The kind of a member; nullptr for ENCODER_NOT_SET.
const EncoderKind* encoder_kind(EncoderCase variant);
// The kind of the member a configuration sets; nullptr when it sets none.
const EncoderKind* encoder_kind(const EncoderConf& conf);
// The element factory name, or kUnknownEncoderName without an encoder choice.
std::string_view encoder_name(const EncoderConf& conf);
// The kind's default frame rate, or kUnknownEncoderFrameRate without an encoder choice.
std::uint32_t default_frame_rate(const EncoderConf& conf);
// The parser element factory of a codec: h264parse for H.264 (and 0), av1parse for AV1, vp9parse
// for VP9 (and above).
std::string_view parser_factory(Codec codec);
// The RTP payloader factory a viewer connection packetizes a codec with (the same codec numbers):
// rtph264pay, rtpav1pay or rtpvp9pay.
std::string_view rtp_payloader_factory(Codec codec);

// The complete preset of an encoder kind: every field of its settings message, its start bitrate
// (kbit/s) and its codec. An EncoderConf without an encoder for ENCODER_NOT_SET.
EncoderConf encoder_preset(EncoderCase variant);

// The presets of the encoders this machine offers, best first, looked up afresh at every call
// (never cached). vtenc_h264 and mfh264enc belong to other platforms and are never offered here;
// the VA encoders only with a VA-API device; nvautogpuh264enc only from GStreamer 1.26 on (an error
// line says why it is left out on older versions). An encoder is offered only when its whole path
// exists: its parser and the RTP payloader of its codec too, since a viewer connection cannot carry
// what it cannot packetize (GStreamer 1.22 has no AV1 payloader, so no AV1 there).
std::vector<EncoderConf> encoder_candidates(const platform::ElementRegistry& registry);
// The same with the registry of this machine.
std::vector<EncoderConf> encoder_candidates();

// The encoder the capture pipeline runs. Numbers are independent atomics written before the name,
// which sits behind a reader-writer lock: a reader never waits for a pipeline, and may for a moment
// see new numbers with the old name.
class ActiveEncoder {
 public:
  static constexpr Codec kNoCodec = static_cast<Codec>(-1);
  static constexpr std::uint8_t kNoProfile = 0;
  static constexpr std::uint8_t kConstrainedBaseline = 1;  // openh264enc
  static constexpr std::uint8_t kMainProfile = 2;          // every other encoder

  // kNoCodec until something was recorded.
  Codec codec() const;
  // kNoProfile until something was recorded.
  std::uint8_t profile_marker() const;
  // The kind's default frame rate (not the rate applied); 0 until something was recorded.
  std::uint32_t frame_rate() const;
  std::optional<std::string> element_name() const;

  void record(Codec codec, bool openh264, std::uint32_t frame_rate, std::string_view element_name);

 private:
  std::atomic<std::int32_t> codec_{kNoCodec};
  std::atomic<std::uint8_t> profile_marker_{kNoProfile};
  std::atomic<std::uint32_t> frame_rate_{0};
  mutable std::shared_mutex name_mutex_;
  std::optional<std::string> element_name_;
};

// The process-wide record.
ActiveEncoder& active_encoder();

// Records a started pipeline's or a swapped-in encoder in the process-wide record.
void record_active_encoder(Codec codec, bool openh264, std::uint32_t frame_rate,
                           std::string_view element_name);

// The element factory name of the running encoder; before any was recorded, that of the catalogue's
// first entry ("unknown" when it names none), or "openh264enc" with an empty catalogue.
std::string active_encoder_name(const ActiveEncoder& record, const platform::ElementRegistry& registry);
// The same for the process-wide record and this machine's registry.
std::string active_encoder_name();

}  // namespace velkor::server
