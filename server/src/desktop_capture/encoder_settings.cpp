// Field -> property tables of the encoder settings messages.
#include "encoder_settings.h"

#include <type_traits>
#include <utility>

#include "server/desktop_capture/encoder_elements.h"

namespace velkor::server {
namespace {

namespace v1 = velkor::remote_desktop::v1;

// av1enc's cpu-used is a signed property behind an unsigned field.
std::int32_t as_int(std::uint32_t value) {
  // The C++ type of a value decides which setter it reaches, so without this cast cpu-used would
  // be offered as unsigned and refused by the type check. The preset's 10 stays 10.
  return static_cast<std::int32_t>(value);
}

// Pairs each property name with its value. The type of the field picks the setter later, so
// changing a field's type in the message also changes which properties accept it. The bit rate is
// the `kbps` argument, in kbit/s as this element takes it. Text fields such as the preset and the
// rate-control mode are parsed against the property's own type.
std::vector<EncoderSetting> nvh264_settings(const v1::Nvh264encEncoderConf& s, std::uint32_t kbps) {
  return {{"aq-strength", s.aq_strength()},
          {"aud", s.aud()},
          {"bframes", s.bframes()},
          {"bitrate", kbps},
          {"cabac", s.cabac()},
          {"gop-size", s.gop_size()},
          {"qp-max-i", s.qp_max_i()},
          {"qp-max-p", s.qp_max_p()},
          {"qp-min-i", s.qp_min_i()},
          {"qp-min-p", s.qp_min_p()},
          {"multi-pass", s.multi_pass()},
          {"nonref-p", s.nonref_p()},
          {"preset", s.preset()},
          {"rc-mode", s.rc_mode()},
          {"rc-lookahead", s.rc_lookahead()},
          {"repeat-sequence-header", s.repeat_sequence_header()},
          {"spatial-aq", s.spatial_aq()},
          {"strict-gop", s.strict_gop()},
          {"temporal-aq", s.temporal_aq()},
          {"tune", s.tune()},
          {"vbv-buffer-size", s.vbv_buffer_size()},
          {"weighted-pred", s.weighted_pred()},
          {"zerolatency", s.zerolatency()}};
}

// This element counts in bit/s, so the rate is converted: 12000 kbit/s goes in as 12000000.
// max_bitrate is passed on unconverted because the message already holds it in bit/s.
std::vector<EncoderSetting> openh264_settings(const v1::OpenH264encEncoderConf& s, std::uint32_t kbps) {
  return {{"adaptive-quantization", s.adaptive_quantization()},
          {"background-detection", s.background_detection()},
          {"bitrate", kbps_to_bps_saturating(kbps)},
          {"complexity", s.complexity()},
          {"deblocking", s.deblocking()},
          {"enable-denoise", s.enable_denoise()},
          {"enable-frame-skip", s.enable_frame_skip()},
          {"gop-size", s.gop_size()},
          {"max-bitrate", s.max_bitrate()},
          {"max-slice-size", s.max_slice_size()},
          {"multi-thread", s.multi_thread()},
          {"num-slices", s.num_slices()},
          {"qp-min", s.qp_min()},
          {"qp-max", s.qp_max()},
          {"rate-control", s.rate_control()},
          {"scene-change-detection", s.scene_change_detection()},
          {"slice-mode", s.slice_mode()},
          {"usage-type", s.usage_type()},
          {"min-force-key-unit-interval", s.min_force_key_unit_interval()},
          {"qos", s.qos()}};
}

// The rate goes in as kbit/s, without conversion. data_rate_limits is text and so takes the
// parsing setter, while quality goes in with the numeric type of its field.
std::vector<EncoderSetting> vtenc_h264_settings(const v1::VtencH264EncoderConf& s, std::uint32_t kbps) {
  return {{"bitrate", kbps},
          {"allow-frame-reordering", s.allow_frame_reordering()},
          {"data-rate-limits", s.data_rate_limits()},
          {"max-keyframe-interval", s.max_keyframe_interval()},
          {"max-keyframe-interval-duration", s.max_keyframe_interval_duration()},
          {"min-force-key-unit-interval", s.min_force_key_unit_interval()},
          {"qos", s.qos()},
          {"quality", s.quality()},
          {"rate-control", s.rate_control()},
          {"realtime", s.realtime()}};
}

// Both rates are in kbit/s but come from different places: `bitrate` is the caller's start rate,
// while max-bitrate is read from the message and does not follow the argument.
std::vector<EncoderSetting> mfh264_settings(const v1::Mfh264encEncoderConf& s, std::uint32_t kbps) {
  return {{"bitrate", kbps},
          {"cabac", s.cabac()},
          {"gop-size", s.gop_size()},
          {"low-latency", s.low_latency()},
          {"max-bitrate", s.max_bitrate()},
          {"max-qp", s.max_qp()},
          {"min-force-key-unit-interval", s.min_force_key_unit_interval()},
          {"min-qp", s.min_qp()},
          {"qp-b", s.qp_b()},
          {"qp-i", s.qp_i()},
          {"qp-p", s.qp_p()},
          {"quality-vs-speed", s.quality_vs_speed()},
          {"rc-mode", s.rc_mode()},
          {"ref", s.ref()},
          {"vbv-buffer-size", s.vbv_buffer_size()}};
}

// target-bitrate is in kbit/s here, although the VP9 property of the same name takes bit/s; the
// two lists cannot share that entry. Threads of 0, as the preset has it, is passed on as it stands
// and not left out.
std::vector<EncoderSetting> av1enc_settings(const v1::Av1encEncoderConf& s, std::uint32_t kbps) {
  return {{"usage-profile", s.usage_profile()},
          {"end-usage", s.end_usage()},
          {"target-bitrate", kbps},
          {"cpu-used", as_int(s.cpu_used())},
          {"lag-in-frames", s.lag_in_frames()},
          {"buf-sz", s.buf_sz()},
          {"buf-initial-sz", s.buf_initial_sz()},
          {"buf-optimal-sz", s.buf_optimal_sz()},
          {"min-quantizer", s.min_quantizer()},
          {"max-quantizer", s.max_quantizer()},
          {"keyframe-max-dist", s.keyframe_max_dist()},
          {"row-mt", s.row_mt()},
          {"threads", s.threads()},
          {"min-force-key-unit-interval", s.min_force_key_unit_interval()}};
}

// Serves both the vah264 and vah264lp messages, which have the same type, so a property added here
// is offered to both elements. One that an element lacks is skipped with a log line and does not
// stop the others.
std::vector<EncoderSetting> vah264_settings(const v1::Vah264encEncoderConf& s, std::uint32_t kbps) {
  return {{"aud", s.aud()},
          {"b-frames", s.b_frames()},
          {"b-pyramid", s.b_pyramid()},
          {"bitrate", kbps},
          {"cabac", s.cabac()},
          {"cpb-size", s.cpb_size()},
          {"dct8x8", s.dct8x8()},
          {"i-frames", s.i_frames()},
          {"key-int-max", s.key_int_max()},
          {"max-qp", s.max_qp()},
          {"mbbrc", s.mbbrc()},
          {"min-qp", s.min_qp()},
          {"num-slices", s.num_slices()},
          {"qpi", s.qpi()},
          {"rate-control", s.rate_control()},
          {"ref-frames", s.ref_frames()},
          {"target-usage", s.target_usage()},
          {"trellis", s.trellis()}};
}

// The rate is converted to bit/s and handed over as signed, because the value's type must match
// the property's: 10000 kbit/s goes in as 10000000. cpu_used needs no cast here, unlike in the AV1
// list.
std::vector<EncoderSetting> vp9_settings(const v1::Vp9encEncoderConf& s, std::uint32_t kbps) {
  return {{"deadline", s.deadline()},
          {"end-usage", s.end_usage()},
          {"target-bitrate", kbps_to_vp9_target_bitrate(kbps)},
          {"cpu-used", s.cpu_used()},
          {"lag-in-frames", s.lag_in_frames()},
          {"buffer-size", s.buffer_size()},
          {"buffer-initial-size", s.buffer_initial_size()},
          {"buffer-optimal-size", s.buffer_optimal_size()},
          {"min-quantizer", s.min_quantizer()},
          {"max-quantizer", s.max_quantizer()},
          {"keyframe-max-dist", s.keyframe_max_dist()},
          {"row-mt", s.row_mt()},
          {"threads", s.threads()},
          {"tile-columns", s.tile_columns()},
          {"static-threshold", s.static_threshold()},
          {"min-force-key-unit-interval", s.min_force_key_unit_interval()}};
}

}  // namespace

// Chooses the list by the oneof case that is set, and the chosen message is the only one read. The
// start rate is passed separately, so the caller can begin at a rate other than the one stored in
// `conf`. The order of a list is the order in which make_encoder_element applies it.
std::vector<EncoderSetting> encoder_settings(const EncoderConf& conf, std::uint32_t start_bitrate_kbps) {
  switch (conf.encoder_case()) {
    case EncoderConf::kNvh264:
      return nvh264_settings(conf.nvh264(), start_bitrate_kbps);
    case EncoderConf::kOpenh264:
      return openh264_settings(conf.openh264(), start_bitrate_kbps);
    case EncoderConf::kVtencH264:
      return vtenc_h264_settings(conf.vtenc_h264(), start_bitrate_kbps);
    case EncoderConf::kMfh264:
      return mfh264_settings(conf.mfh264(), start_bitrate_kbps);
    case EncoderConf::kAv1Enc:
      return av1enc_settings(conf.av1enc(), start_bitrate_kbps);
    case EncoderConf::kVah264:
      return vah264_settings(conf.vah264(), start_bitrate_kbps);
    case EncoderConf::kVah264Lp:
      return vah264_settings(conf.vah264lp(), start_bitrate_kbps);
    case EncoderConf::kVp9:
      return vp9_settings(conf.vp9(), start_bitrate_kbps);
    // Naming this case instead of writing a default lets the compiler warn when a new encoder case
    // has no branch. The result is an empty list, so nothing would be set.
    case EncoderConf::ENCODER_NOT_SET:
      break;
  }
  return {};
}

// Sends one setting to the setter for the type its variant holds. The answer is that setter's:
// false when the property is missing, not writable, of another type or out of range, with the
// reason already logged.
bool apply_setting(_GstElement* element, const EncoderSetting& setting) {
  return std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The types are compared exactly, so a bool does not slip into an integer setter. For each
        // alternative one branch returns; a type added to the variant without a branch here would
        // make the lambda return void for it, and std::visit would not compile.
        if constexpr (std::is_same_v<T, std::uint32_t>) return set_uint_property(element, setting.property, value);
        if constexpr (std::is_same_v<T, std::int32_t>) return set_int_property(element, setting.property, value);
        if constexpr (std::is_same_v<T, bool>) return set_bool_property(element, setting.property, value);
        if constexpr (std::is_same_v<T, std::uint64_t>) return set_uint64_property(element, setting.property, value);
        if constexpr (std::is_same_v<T, std::int64_t>) return set_int64_property(element, setting.property, value);
        if constexpr (std::is_same_v<T, double>) return set_double_property(element, setting.property, value);
        // Text is the one form whose final type is unknown here. "cbr", for example, becomes an
        // enumeration value if the property is an enumeration, and stays a string if it is a
        // string.
        if constexpr (std::is_same_v<T, std::string>) return set_parsed_property(element, setting.property, value);
      },
      setting.value);
}

}  // namespace velkor::server
