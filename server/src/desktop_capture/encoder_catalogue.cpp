// Which encoders this machine offers, best first.
#include <mutex>

#include "common/log.h"
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

// nvautogpuh264enc renamed its properties in 1.26; an older element would take none of the preset.
constexpr platform::MediaRuntimeVersion kFirstTunableNvenc{1, 26, 0, 0};

bool nvenc_is_tunable(const platform::ElementRegistry& registry) {
  const platform::MediaRuntimeVersion version = registry.runtime_version();
  if (version.major > kFirstTunableNvenc.major ||
      (version.major == kFirstTunableNvenc.major && version.minor >= kFirstTunableNvenc.minor)) {
    return true;
  }
  common::logger(kDesktopCaptureTarget)
      ->error(
          "GStreamer {}.{} predates the 1.26 NVENC property rename; skipping {} rather than running it "
          "untuned",
          version.major, version.minor, encoder_kind(EncoderConf::kNvh264)->factory);
  return false;
}

// The encoder, its codec's parser and its codec's RTP payloader: what a frame passes from capture to
// a viewer.
bool registered(const platform::ElementRegistry& registry, EncoderCase variant) {
  // An encoder whose parser or payloader is absent could not deliver a frame to a viewer, so it
  // counts as not installed.
  const EncoderKind* kind = encoder_kind(variant);
  return registry.has_factory(parser_factory(kind->codec)) && registry.has_factory(kind->factory) &&
         registry.has_factory(rtp_payloader_factory(kind->codec));
}

}  // namespace

std::vector<EncoderConf> encoder_candidates(const platform::ElementRegistry& registry) {
  // Push order is the ranking: active_encoder_name and set_capture_framerate take front() as the
  // encoder to assume when none is recorded, so moving an entry changes both. The list can come
  // back empty, and both test for that.
  std::vector<EncoderConf> list;
  // vtenc_h264 (macOS) and mfh264enc (Windows) are not offered on this platform.
  if (registry.has_factory(encoder_kind(EncoderConf::kNvh264)->factory) && nvenc_is_tunable(registry) &&
      registered(registry, EncoderConf::kNvh264)) {
    list.push_back(encoder_preset(EncoderConf::kNvh264));
  }
  // A VA encoder runs only with a render node to open, whatever the registry lists.
  const bool va_device = registry.has_va_device();
  if (va_device && registered(registry, EncoderConf::kVah264Lp))
    list.push_back(encoder_preset(EncoderConf::kVah264Lp));
  if (va_device && registered(registry, EncoderConf::kVah264))
    list.push_back(encoder_preset(EncoderConf::kVah264));
  if (registered(registry, EncoderConf::kOpenh264)) list.push_back(encoder_preset(EncoderConf::kOpenh264));
  if (registered(registry, EncoderConf::kAv1Enc)) list.push_back(encoder_preset(EncoderConf::kAv1Enc));
  if (registered(registry, EncoderConf::kVp9)) list.push_back(encoder_preset(EncoderConf::kVp9));
  return list;
}

std::vector<EncoderConf> encoder_candidates() {
  return encoder_candidates(*platform::ElementRegistry::create());
}

Codec ActiveEncoder::codec() const {
  return static_cast<Codec>(codec_.load());
}

std::uint8_t ActiveEncoder::profile_marker() const {
  return profile_marker_.load();
}

std::uint32_t ActiveEncoder::frame_rate() const {
  return frame_rate_.load();
}

// Returns a copy made under the lock, so a later record() cannot change the string while the
// caller uses it.
std::optional<std::string> ActiveEncoder::element_name() const {
  std::shared_lock lock(name_mutex_);
  return element_name_;
}

void ActiveEncoder::record(Codec codec, bool openh264, std::uint32_t frame_rate,
                           std::string_view element_name) {
  codec_.store(codec);
  // Every encoder but openh264 gets kMainProfile, AV1 and VP9 included; set_capture_framerate
  // reads the marker back only as openh264 or not.
  profile_marker_.store(openh264 ? kConstrainedBaseline : kMainProfile);
  frame_rate_.store(frame_rate);
  // The lock covers the name alone. The numbers above are stored one by one, so a reader of
  // several fields must not count on them coming from the same call.
  std::unique_lock lock(name_mutex_);
  element_name_ = std::string(element_name);
}

ActiveEncoder& active_encoder() {
  // Built once, on the first call, which the language makes thread-safe. swap_encoder writes to
  // this same object and set_capture_framerate reads it.
  static ActiveEncoder record;
  return record;
}

void record_active_encoder(Codec codec, bool openh264, std::uint32_t frame_rate,
                           std::string_view element_name) {
  active_encoder().record(codec, openh264, frame_rate, element_name);
}

std::string active_encoder_name(const ActiveEncoder& record, const platform::ElementRegistry& registry) {
  // A recorded name wins over the ranking. Without one the best candidate is named, and with no
  // candidates kOpenh264Factory.
  if (std::optional<std::string> name = record.element_name()) return *std::move(name);
  const std::vector<EncoderConf> catalogue = encoder_candidates(registry);
  if (catalogue.empty()) return std::string(kOpenh264Factory);
  return std::string(encoder_name(catalogue.front()));
}

std::string active_encoder_name() {
  return active_encoder_name(active_encoder(), *platform::ElementRegistry::create());
}

}  // namespace velkor::server
