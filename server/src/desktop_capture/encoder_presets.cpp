// The preset of every encoder kind: tuned for low-latency screen content at a constant bit rate.
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

using remote_desktop::v1::Codec;

// Start bit rates (kbit/s): the hardware encoders begin high and the quality controller brings them
// down; the software encoders begin where they still keep up at 1080p.
constexpr std::uint32_t kHardwareStartKbps = 30000;
// In bit/s this is 12000000, which leaves room below the 16000000 peak that the openh264 preset
// sets.
constexpr std::uint32_t kOpenh264StartKbps = 12000;
constexpr std::uint32_t kAv1Vp9StartKbps = 10000;

// A group of pictures that never ends by itself: keyframes come when a viewer asks for one.
constexpr std::uint32_t kEndlessGop = 1000000;

// Like the other fill functions, this writes only the encoder's own message; the shared bit rate
// and codec are set by encoder_preset. B-frames and lookahead are both zero because either would
// make the encoder wait for later frames before it can put one out.
void fill_nvh264(remote_desktop::v1::Nvh264encEncoderConf& s) {
  s.set_aq_strength(8);
  s.set_aud(true);
  s.set_bframes(0);
  s.set_cabac(true);
  s.set_gop_size(-1);  // every bit set: the element's endless group of pictures
  s.set_multi_pass("disabled");
  s.set_nonref_p(false);
  s.set_preset("p4");
  s.set_qp_max_i(37);
  s.set_qp_max_p(37);
  s.set_qp_min_i(10);
  s.set_qp_min_p(10);
  s.set_rc_lookahead(0);
  s.set_rc_mode("cbr");
  // With an endless group of pictures a viewer may join long after the start, so the sequence
  // headers have to come again with later keyframes.
  s.set_repeat_sequence_header(true);
  s.set_spatial_aq(true);
  s.set_strict_gop(false);
  s.set_temporal_aq(false);
  s.set_tune("ultra-low-latency");
  // In kbit: at the start rate of 30000 kbit/s this holds a tenth of a second of video.
  s.set_vbv_buffer_size(3000);
  s.set_weighted_pred(false);
  s.set_zerolatency(true);
}

// The software preset trades quality for speed through its low complexity, and frame skipping lets
// the encoder drop frames to hold its bit rate.
void fill_openh264(remote_desktop::v1::OpenH264encEncoderConf& s) {
  s.set_adaptive_quantization(true);
  s.set_background_detection(false);
  s.set_complexity("low");
  s.set_deblocking("on");
  s.set_enable_denoise(false);
  s.set_enable_frame_skip(true);
  s.set_gop_size(kEndlessGop);
  s.set_max_bitrate(16000000);  // bit/s
  s.set_max_slice_size(1500000);
  s.set_multi_thread(0);
  s.set_num_slices(2);
  s.set_qp_min(10);
  s.set_qp_max(37);
  s.set_rate_control("bitrate");
  s.set_scene_change_detection(true);
  // This mode is what makes num_slices count, so the two belong together: each picture is cut into
  // two slices.
  s.set_slice_mode("n-slices");
  s.set_usage_type("camera");
  s.set_min_force_key_unit_interval(0);
  s.set_qos(true);
}

// Reordering is off so that frames leave in the order they came, without waiting for a later one.
void fill_vtenc_h264(remote_desktop::v1::VtencH264EncoderConf& s) {
  s.set_allow_frame_reordering(false);
  s.set_data_rate_limits("0,0.00000");
  // The field is signed, and 1000000 fits it without change.
  s.set_max_keyframe_interval(static_cast<std::int32_t>(kEndlessGop));
  s.set_max_keyframe_interval_duration(0);
  s.set_min_force_key_unit_interval(0);
  s.set_qos(false);
  s.set_quality(0.5);
  s.set_rate_control("cbr");
  s.set_realtime(true);
}

// The peak equals the start rate that encoder_preset gives this kind, both 30000 kbit/s, so
// raising the start constant raises the two together.
void fill_mfh264(remote_desktop::v1::Mfh264encEncoderConf& s) {
  s.set_cabac(true);
  s.set_gop_size(static_cast<std::int32_t>(kEndlessGop));
  s.set_low_latency(true);
  s.set_max_bitrate(kHardwareStartKbps);
  s.set_max_qp(37);
  s.set_min_force_key_unit_interval(0);
  s.set_min_qp(10);
  s.set_qp_b(26);
  s.set_qp_i(26);
  s.set_qp_p(26);
  s.set_quality_vs_speed(33);
  s.set_rc_mode("cbr");
  s.set_ref(1);
  s.set_vbv_buffer_size(0);
}

// Zero lag and the realtime profile keep the encoder from holding frames back. The initial and
// optimal buffer levels sit just under the full size of 100.
void fill_av1enc(remote_desktop::v1::Av1encEncoderConf& s) {
  s.set_usage_profile("realtime");
  s.set_end_usage("cbr");
  s.set_cpu_used(10);
  s.set_lag_in_frames(0);
  s.set_buf_sz(100);
  s.set_buf_initial_sz(99);
  s.set_buf_optimal_sz(99);
  s.set_min_quantizer(12);
  s.set_max_quantizer(46);
  // Unlike the presets that use kEndlessGop, this one lets a keyframe come by itself after at most
  // 300 frames, which is ten seconds at 30 frames per second.
  s.set_keyframe_max_dist(300);
  s.set_row_mt(true);
  s.set_threads(0);
  s.set_min_force_key_unit_interval(0);
}

// Fills the message for both the vah264 and vah264lp cases, so a change here reaches both
// encoders.
void fill_vah264(remote_desktop::v1::Vah264encEncoderConf& s) {
  s.set_aud(true);
  s.set_b_frames(0);
  s.set_b_pyramid(false);
  s.set_cabac(true);
  s.set_cpb_size(3000);
  s.set_dct8x8(false);
  s.set_i_frames(0);
  // A finite distance as well: at 60 frames per second, 1024 frames last about 17 seconds.
  s.set_key_int_max(1024);
  s.set_max_qp(36);
  s.set_mbbrc("enabled");
  s.set_min_qp(10);
  s.set_num_slices(1);
  s.set_qpi(26);
  s.set_rate_control("cbr");
  s.set_ref_frames(1);
  s.set_target_usage(2);
  s.set_trellis(false);
}

// The VP9 counterpart of the AV1 preset, with the same quantizer range and buffer levels but an
// endless keyframe distance.
void fill_vp9(remote_desktop::v1::Vp9encEncoderConf& s) {
  s.set_deadline(1);  // realtime
  s.set_end_usage("cbr");
  s.set_cpu_used(5);
  s.set_lag_in_frames(0);
  s.set_buffer_size(100);
  s.set_buffer_initial_size(99);
  s.set_buffer_optimal_size(99);
  s.set_min_quantizer(12);
  s.set_max_quantizer(46);
  s.set_keyframe_max_dist(static_cast<std::int32_t>(kEndlessGop));
  s.set_row_mt(true);
  s.set_threads(4);
  // The element takes this as a base-two logarithm, so 2 asks for up to four columns, in step with
  // the four threads above.
  s.set_tile_columns(2);
  s.set_static_threshold(100);
  s.set_min_force_key_unit_interval(0);
}

}  // namespace

// Builds a complete configuration for one kind. Calling mutable_...() creates the message and also
// selects it in the oneof, so encoder_case() of the result equals `variant`.
EncoderConf encoder_preset(EncoderCase variant) {
  EncoderConf conf;
  switch (variant) {
    case EncoderConf::kNvh264:
      fill_nvh264(*conf.mutable_nvh264());
      conf.set_bitrate(kHardwareStartKbps);
      break;
    case EncoderConf::kOpenh264:
      fill_openh264(*conf.mutable_openh264());
      conf.set_bitrate(kOpenh264StartKbps);
      break;
    case EncoderConf::kVtencH264:
      fill_vtenc_h264(*conf.mutable_vtenc_h264());
      conf.set_bitrate(kHardwareStartKbps);
      break;
    case EncoderConf::kMfh264:
      fill_mfh264(*conf.mutable_mfh264());
      conf.set_bitrate(kHardwareStartKbps);
      break;
    case EncoderConf::kAv1Enc:
      fill_av1enc(*conf.mutable_av1enc());
      conf.set_bitrate(kAv1Vp9StartKbps);
      break;
    case EncoderConf::kVah264:
      fill_vah264(*conf.mutable_vah264());
      conf.set_bitrate(kHardwareStartKbps);
      break;
    case EncoderConf::kVah264Lp:
      fill_vah264(*conf.mutable_vah264lp());
      conf.set_bitrate(kHardwareStartKbps);
      break;
    case EncoderConf::kVp9:
      fill_vp9(*conf.mutable_vp9());
      conf.set_bitrate(kAv1Vp9StartKbps);
      break;
    // Leaves early with an empty configuration, since this case has no entry in the table of kinds
    // and the lookup below would give null.
    case EncoderConf::ENCODER_NOT_SET:
      return conf;
  }
  // The pointer is used unchecked because each case that gets here is in kEncoderKinds. A new case
  // needs its row there as well as its branch here.
  conf.set_codec(encoder_kind(variant)->codec);
  return conf;
}

}  // namespace velkor::server
