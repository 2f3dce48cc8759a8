#include "server/desktop_capture/encoder_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "desktop_capture/fake_element_registry.h"

namespace velkor::server {
namespace {

using testing::FakeElementRegistry;

constexpr platform::MediaRuntimeVersion kCatalogueGst122{1, 22, 0, 0};

std::vector<std::string> catalogue_names(const std::vector<EncoderConf>& catalogue) {
  std::vector<std::string> names;
  for (const EncoderConf& entry : catalogue) names.emplace_back(encoder_name(entry));
  return names;
}

bool catalogue_log_has(const common::LogCapture& capture, std::string_view needle) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const common::CapturedLogLine& line) {
    return line.target == kDesktopCaptureTarget && line.level == common::LogLevel::kError &&
           line.text.find(needle) != std::string::npos;
  });
}

struct CatalogueCase {
  std::string_view name;
  std::set<std::string, std::less<>> factories;
  platform::MediaRuntimeVersion version;
  bool va_device;
  std::vector<std::string> expected;
};

TEST(EncoderCatalogue, offers_the_registered_encoders_best_first) {
  const std::set<std::string, std::less<>> debian = {"openh264enc", "h264parse", "av1enc", "av1parse", "vp9enc",
                                                     "vp9parse"};
  auto with = [&](std::initializer_list<std::string> extra) {
    auto factories = debian;
    factories.insert(extra);
    return factories;
  };
  const std::vector<CatalogueCase> cases = {
      {"this machine's software encoders", debian, kCatalogueGst122, false, {"openh264enc", "av1enc", "vp9enc"}},
      {"nothing registered", {}, kCatalogueGst122, true, {}},
      {"only openh264 and AV1", {"openh264enc", "av1enc", "av1parse"}, kCatalogueGst122, false,
       {"openh264enc", "av1enc"}},
      {"av1enc without its parser", {"av1enc", "vp9enc", "vp9parse"}, kCatalogueGst122, false, {"vp9enc"}},
      {"vp9enc without its parser", {"vp9enc", "av1enc", "av1parse"}, kCatalogueGst122, false, {"av1enc"}},
      {"parsers without encoders", {"av1parse", "vp9parse", "h264parse"}, kCatalogueGst122, false, {}},
      {"both VA encoders with a device", with({"vah264enc", "vah264lpenc"}), kCatalogueGst122, true,
       {"vah264lpenc", "vah264enc", "openh264enc", "av1enc", "vp9enc"}},
      {"VA encoders without a device", with({"vah264enc", "vah264lpenc"}), kCatalogueGst122, false,
       {"openh264enc", "av1enc", "vp9enc"}},
      {"only the full-power VA encoder", with({"vah264enc"}), kCatalogueGst122, true,
       {"vah264enc", "openh264enc", "av1enc", "vp9enc"}},
      {"NVENC on 1.22", with({"nvautogpuh264enc"}), kCatalogueGst122, false, {"openh264enc", "av1enc", "vp9enc"}},
      {"NVENC on 1.24", with({"nvautogpuh264enc"}), {1, 24, 2, 0}, false, {"openh264enc", "av1enc", "vp9enc"}},
      {"NVENC on 1.26", with({"nvautogpuh264enc", "vah264lpenc"}), {1, 26, 0, 0}, true,
       {"nvautogpuh264enc", "vah264lpenc", "openh264enc", "av1enc", "vp9enc"}},
      {"NVENC on 2.0", with({"nvautogpuh264enc"}), {2, 0, 0, 0}, false,
       {"nvautogpuh264enc", "openh264enc", "av1enc", "vp9enc"}},
      {"NVENC on 0.26", with({"nvautogpuh264enc"}), {0, 26, 0, 0}, false, {"openh264enc", "av1enc", "vp9enc"}},
      {"other platforms' encoders", with({"vtenc_h264", "mfh264enc"}), {1, 26, 0, 0}, true,
       {"openh264enc", "av1enc", "vp9enc"}},
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeElementRegistry registry(c.factories, c.version, c.va_device);
    const std::vector<EncoderConf> catalogue = encoder_candidates(registry);
    EXPECT_EQ(catalogue_names(catalogue), c.expected);
    for (const EncoderConf& entry : catalogue) {
      EXPECT_EQ(entry.codec(), encoder_kind(entry)->codec);
      EXPECT_GT(entry.bitrate(), 0u);
    }
  }
}

TEST(EncoderCatalogue, says_why_nvenc_is_left_out_before_1_26) {
  const std::string skipped = "predates the 1.26 NVENC property rename; skipping nvautogpuh264enc";
  {
    common::LogCapture capture;
    encoder_candidates(FakeElementRegistry({"nvautogpuh264enc", "openh264enc"}, {1, 24, 0, 0}));
    EXPECT_TRUE(capture.contains(
        "GStreamer 1.24 predates the 1.26 NVENC property rename; skipping nvautogpuh264enc rather than running it "
        "untuned",
        kDesktopCaptureTarget));
  }
  {
    common::LogCapture capture;
    encoder_candidates(FakeElementRegistry({"openh264enc"}, {1, 24, 0, 0}));
    encoder_candidates(FakeElementRegistry({"nvautogpuh264enc"}, {1, 26, 0, 0}));
    EXPECT_FALSE(catalogue_log_has(capture, skipped));
  }
}

TEST(EncoderCatalogue, looks_the_factories_up_again_at_every_call) {
  FakeElementRegistry registry({"openh264enc"}, kCatalogueGst122);
  EXPECT_EQ(catalogue_names(encoder_candidates(registry)), std::vector<std::string>{"openh264enc"});
  registry.set_factories({"vp9enc", "vp9parse"});
  EXPECT_EQ(catalogue_names(encoder_candidates(registry)), std::vector<std::string>{"vp9enc"});
}

TEST(EncoderCatalogue, both_va_encoders_share_one_preset) {
  const FakeElementRegistry registry({"vah264enc", "vah264lpenc"}, kCatalogueGst122, true);
  const std::vector<EncoderConf> catalogue = encoder_candidates(registry);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[0].vah264lp().SerializeAsString(), catalogue[1].vah264().SerializeAsString());
  EXPECT_EQ(catalogue[0].bitrate(), catalogue[1].bitrate());
}

TEST(EncoderCatalogue, openh264_starts_at_30_frames_and_12_megabits) {
  const std::vector<EncoderConf> catalogue =
      encoder_candidates(FakeElementRegistry({"openh264enc", "av1enc", "av1parse"}, kCatalogueGst122));
  ASSERT_FALSE(catalogue.empty());
  EXPECT_EQ(catalogue.front().bitrate(), 12000u);
  EXPECT_EQ(catalogue.front().codec(), kCodecH264);
  EXPECT_EQ(default_frame_rate(catalogue.front()), 30u);
  EXPECT_EQ(encoder_kind(catalogue.front())->raw_format, "I420");
}

TEST(EncoderCatalogue, a_configuration_without_encoder_is_unknown_at_60_frames) {
  const EncoderConf none;
  EXPECT_EQ(encoder_name(none), "unknown");
  EXPECT_EQ(default_frame_rate(none), 60u);
  EXPECT_EQ(encoder_kind(none), nullptr);
  EXPECT_EQ(encoder_preset(EncoderConf::ENCODER_NOT_SET).encoder_case(), EncoderConf::ENCODER_NOT_SET);
}

TEST(EncoderCatalogue, parser_follows_the_codec) {
  const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
      {0, "h264parse"}, {kCodecH264, "h264parse"}, {kCodecAv1, "av1parse"}, {kCodecVp9, "vp9parse"}, {7, "vp9parse"}};
  for (const auto& [codec, parser] : cases) EXPECT_EQ(parser_factory(codec), parser) << codec;
}

TEST(ActiveEncoderRecord, starts_empty_and_keeps_what_was_recorded) {
  ActiveEncoder record;
  EXPECT_EQ(record.codec(), -1);
  EXPECT_EQ(record.profile_marker(), 0);
  EXPECT_EQ(record.frame_rate(), 0u);
  EXPECT_FALSE(record.element_name().has_value());

  record.record(kCodecH264, true, 30, "openh264enc");
  EXPECT_EQ(record.codec(), kCodecH264);
  EXPECT_EQ(record.profile_marker(), ActiveEncoder::kConstrainedBaseline);
  EXPECT_EQ(record.frame_rate(), 30u);
  EXPECT_EQ(record.element_name(), "openh264enc");

  record.record(kCodecAv1, false, 30, "av1enc");
  EXPECT_EQ(record.codec(), kCodecAv1);
  EXPECT_EQ(record.profile_marker(), ActiveEncoder::kMainProfile);
  EXPECT_EQ(record.element_name(), "av1enc");
}

TEST(ActiveEncoderRecord, name_falls_back_to_the_catalogue_until_an_encoder_runs) {
  const FakeElementRegistry nothing({}, kCatalogueGst122);
  const FakeElementRegistry av1_and_vp9({"vp9enc", "vp9parse", "av1enc", "av1parse"}, kCatalogueGst122);
  ActiveEncoder record;
  EXPECT_EQ(active_encoder_name(record, nothing), "openh264enc");
  EXPECT_EQ(active_encoder_name(record, av1_and_vp9), "av1enc");
  record.record(kCodecVp9, false, 30, "vp9enc");
  EXPECT_EQ(active_encoder_name(record, nothing), "vp9enc");
}

}  // namespace
}  // namespace velkor::server
