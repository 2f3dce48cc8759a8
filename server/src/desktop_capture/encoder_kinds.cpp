// The constants of every encoder kind, in the order of EncoderConf's members.
#include <array>

#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

// Hardware encoders are fed NV12 and keep up with 60 frames per second; the software encoders take
// I420 and hold 30 at 1080p on a desktop CPU.
constexpr std::array<EncoderKind, 8> kEncoderKinds{{
    {EncoderConf::kNvh264, "nvautogpuh264enc", "NV12", kCodecH264, 60, 60},
    {EncoderConf::kOpenh264, kOpenh264Factory, "I420", kCodecH264, 30, 30},
    {EncoderConf::kVtencH264, "vtenc_h264", "I420", kCodecH264, 60, 60},
    {EncoderConf::kMfh264, "mfh264enc", "NV12", kCodecH264, 60, 60},
    {EncoderConf::kAv1Enc, "av1enc", "I420", kCodecAv1, 30, 30},
    {EncoderConf::kVah264, "vah264enc", "NV12", kCodecH264, 60, 60},
    {EncoderConf::kVah264Lp, "vah264lpenc", "NV12", kCodecH264, 60, 60},
    {EncoderConf::kVp9, "vp9enc", "I420", kCodecVp9, 30, 30},
}};

}  // namespace

const EncoderKind* encoder_kind(EncoderCase variant) {
  for (const EncoderKind& kind : kEncoderKinds) {
    if (kind.variant == variant) return &kind;
  }
  return nullptr;
}

const EncoderKind* encoder_kind(const EncoderConf& conf) {
  return encoder_kind(conf.encoder_case());
}

std::string_view encoder_name(const EncoderConf& conf) {
  const EncoderKind* kind = encoder_kind(conf);
  return kind != nullptr ? kind->factory : kUnknownEncoderName;
}

std::uint32_t default_frame_rate(const EncoderConf& conf) {
  const EncoderKind* kind = encoder_kind(conf);
  return kind != nullptr ? kind->default_frame_rate : kUnknownEncoderFrameRate;
}

std::string_view parser_factory(Codec codec) {
  if (codec == kCodecAv1) return "av1parse";
  if (codec >= kCodecVp9) return "vp9parse";
  return "h264parse";
}

std::string_view rtp_payloader_factory(Codec codec) {
  if (codec == kCodecAv1) return "rtpav1pay";
  if (codec >= kCodecVp9) return "rtpvp9pay";
  return "rtph264pay";
}

}  // namespace velkor::server
