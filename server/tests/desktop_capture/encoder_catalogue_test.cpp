/*
 * Pins which encoders the catalogue offers, and in which order, for a given set of registered
 * factories, GStreamer version and VA device. Most tests feed encoder_candidates a fake registry,
 * so the outcome does not depend on the machine, then read names, codec, bitrate and frame rate
 * back from the configurations it returns. One test asks the real registry instead. The last two
 * cover the record of the running encoder, and how its name falls back to the catalogue while
 * nothing has been recorded.
 */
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

using fakes::FakeElementRegistry;

// The version most cases run on. It is below 1.26, so NVENC stays out of the catalogue even when
// its factory is registered.
constexpr platform::MediaRuntimeVersion kCatalogueGst122{1, 22, 0, 0};

// Keeps the catalogue's order, so comparing the result with an expected list checks the preference
// as well as the membership.
std::vector<std::string> catalogue_names(const std::vector<EncoderConf>& catalogue) {
  std::vector<std::string> names;
  for (const EncoderConf& entry : catalogue) names.emplace_back(encoder_name(entry));
  return names;
}

// Matches a substring, but only in error lines logged under the desktop capture target; the same
// text at another level or target does not count.
bool catalogue_log_has(const common::LogCapture& capture, std::string_view needle) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const common::CapturedLogLine& line) {
    return line.target == kDesktopCaptureTarget && line.level == common::LogLevel::kError &&
           line.text.find(needle) != std::string::npos;
  });
}

// One registry state and the names it must yield, best first. The name goes into the failure
// trace.
struct CatalogueCase {
  std::string_view name;
  std::set<std::string, std::less<>> factories;
  platform::MediaRuntimeVersion version;
  bool va_device;
  std::vector<std::string> expected;
};

TEST(EncoderCatalogue, offers_the_encoders_whose_whole_path_is_registered_best_first) {
  // What Debian 12's GStreamer 1.22 registers: every encoder, parser and payloader but an AV1
  // payloader.
  const std::set<std::string, std::less<>> debian = {"openh264enc", "h264parse", "rtph264pay", "av1enc",
                                                     "av1parse",    "vp9enc",    "vp9parse",   "rtpvp9pay"};
  // Both helpers change a copy of the Debian set, so no case affects another.
  auto with = [&](std::initializer_list<std::string> extra) {
    auto factories = debian;
    factories.insert(extra);
    return factories;
  };
  auto without = [&](std::initializer_list<std::string> missing) {
    auto factories = debian;
    for (const std::string& name : missing) factories.erase(name);
    return factories;
  };
  // An encoder needs its parser and its payloader too: the Debian set has av1enc and av1parse but
  // no rtpav1pay, so AV1 is missing until that is added, and then it ranks between openh264enc and
  // vp9enc. Taking away h264parse or rtph264pay removes openh264enc in the same way. VA encoders
  // also need a device, and a device alone offers nothing. The NVENC limit compares the major
  // version first: 2.0 passes although its minor is below 26, and 0.26 fails although its minor is
  // 26.
  const std::vector<CatalogueCase> cases = {
      {"this machine's software encoders", debian, kCatalogueGst122, false, {"openh264enc", "vp9enc"}},
      {"nothing registered", {}, kCatalogueGst122, true, {}},
      {"an AV1 payloader as well",
       with({"rtpav1pay"}),
       kCatalogueGst122,
       false,
       {"openh264enc", "av1enc", "vp9enc"}},
      {"only openh264 and AV1, whole",
       {"openh264enc", "h264parse", "rtph264pay", "av1enc", "av1parse", "rtpav1pay"},
       kCatalogueGst122,
       false,
       {"openh264enc", "av1enc"}},
      {"av1enc with its payloader but without its parser",
       {"av1enc", "rtpav1pay", "vp9enc", "vp9parse", "rtpvp9pay"},
       kCatalogueGst122,
       false,
       {"vp9enc"}},
      {"vp9enc without its parser", without({"vp9parse"}), kCatalogueGst122, false, {"openh264enc"}},
      {"vp9enc without its payloader", without({"rtpvp9pay"}), kCatalogueGst122, false, {"openh264enc"}},
      {"H.264 without its parser", without({"h264parse"}), kCatalogueGst122, false, {"vp9enc"}},
      {"H.264 without its payloader", without({"rtph264pay"}), kCatalogueGst122, false, {"vp9enc"}},
      {"parsers and payloaders without encoders",
       {"av1parse", "vp9parse", "h264parse", "rtph264pay", "rtpvp9pay", "rtpav1pay"},
       kCatalogueGst122,
       false,
       {}},
      {"both VA encoders with a device",
       with({"vah264enc", "vah264lpenc"}),
       kCatalogueGst122,
       true,
       {"vah264lpenc", "vah264enc", "openh264enc", "vp9enc"}},
      {"VA encoders without a device",
       with({"vah264enc", "vah264lpenc"}),
       kCatalogueGst122,
       false,
       {"openh264enc", "vp9enc"}},
      {"only the full-power VA encoder",
       with({"vah264enc"}),
       kCatalogueGst122,
       true,
       {"vah264enc", "openh264enc", "vp9enc"}},
      {"NVENC on 1.22", with({"nvautogpuh264enc"}), kCatalogueGst122, false, {"openh264enc", "vp9enc"}},
      {"NVENC on 1.24", with({"nvautogpuh264enc"}), {1, 24, 2, 0}, false, {"openh264enc", "vp9enc"}},
      {"NVENC on 1.26",
       with({"nvautogpuh264enc", "vah264lpenc"}),
       {1, 26, 0, 0},
       true,
       {"nvautogpuh264enc", "vah264lpenc", "openh264enc", "vp9enc"}},
      {"NVENC on 2.0",
       with({"nvautogpuh264enc"}),
       {2, 0, 0, 0},
       false,
       {"nvautogpuh264enc", "openh264enc", "vp9enc"}},
      {"NVENC on 0.26", with({"nvautogpuh264enc"}), {0, 26, 0, 0}, false, {"openh264enc", "vp9enc"}},
      {"other platforms' encoders",
       with({"vtenc_h264", "mfh264enc"}),
       {1, 26, 0, 0},
       true,
       {"openh264enc", "vp9enc"}},
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeElementRegistry registry(c.factories, c.version, c.va_device);
    const std::vector<EncoderConf> catalogue = encoder_candidates(registry);
    EXPECT_EQ(catalogue_names(catalogue), c.expected);
    for (const EncoderConf& entry : catalogue) {
      // encoder_kind returns null for a configuration with no encoder set; entries of the
      // catalogue always have one, so it is dereferenced directly.
      EXPECT_EQ(entry.codec(), encoder_kind(entry)->codec);
      EXPECT_GT(entry.bitrate(), 0u);
    }
  }
}

TEST(EncoderCatalogue, says_why_nvenc_is_left_out_before_1_26) {
  // Leaves out the leading version number, so the check for absence below holds whatever version a
  // message would name.
  const std::string skipped = "predates the 1.26 NVENC property rename; skipping nvautogpuh264enc";
  {
    common::LogCapture capture;
    // No parser or payloader is registered here, so the message is expected even where the
    // encoder's path is incomplete.
    encoder_candidates(FakeElementRegistry({"nvautogpuh264enc", "openh264enc"}, {1, 24, 0, 0}));
    EXPECT_TRUE(
        capture.contains("GStreamer 1.24 predates the 1.26 NVENC property rename; skipping nvautogpuh264enc "
                         "rather than running it "
                         "untuned",
                         kDesktopCaptureTarget));
  }
  {
    // A fresh capture, so that the line logged in the block above cannot be found here. The two
    // calls cover the silent cases: an old GStreamer without the NVENC factory, and the factory on
    // exactly 1.26, the first version accepted.
    common::LogCapture capture;
    encoder_candidates(FakeElementRegistry({"openh264enc"}, {1, 24, 0, 0}));
    encoder_candidates(FakeElementRegistry({"nvautogpuh264enc", "h264parse", "rtph264pay"}, {1, 26, 0, 0}));
    EXPECT_FALSE(catalogue_log_has(capture, skipped));
  }
}

TEST(EncoderCatalogue, looks_the_factories_up_again_at_every_call) {
  FakeElementRegistry registry({"openh264enc", "h264parse", "rtph264pay"}, kCatalogueGst122);
  EXPECT_EQ(catalogue_names(encoder_candidates(registry)), std::vector<std::string>{"openh264enc"});
  // Nothing from the first call may be remembered: a cached answer would still name openh264enc
  // here.
  registry.set_factories({"vp9enc", "vp9parse", "rtpvp9pay"});
  EXPECT_EQ(catalogue_names(encoder_candidates(registry)), std::vector<std::string>{"vp9enc"});
}

TEST(EncoderCatalogue, both_va_encoders_share_one_preset) {
  const FakeElementRegistry registry({"vah264enc", "vah264lpenc", "h264parse", "rtph264pay"},
                                     kCatalogueGst122, true);
  const std::vector<EncoderConf> catalogue = encoder_candidates(registry);
  ASSERT_EQ(catalogue.size(), 2u);
  // The low-power encoder ranks first, so it is entry 0 and the full-power one entry 1. Comparing
  // the serialized messages covers their settings without naming each field, so a setting changed
  // for one encoder alone fails here.
  EXPECT_EQ(catalogue[0].vah264lp().SerializeAsString(), catalogue[1].vah264().SerializeAsString());
  EXPECT_EQ(catalogue[0].bitrate(), catalogue[1].bitrate());
}

TEST(EncoderCatalogue, openh264_starts_at_30_frames_and_12_megabits) {
  const std::vector<EncoderConf> catalogue =
      encoder_candidates(FakeElementRegistry({"openh264enc", "h264parse", "rtph264pay"}, kCatalogueGst122));
  // front() on an empty vector is undefined, so the test stops here if nothing is offered.
  ASSERT_FALSE(catalogue.empty());
  EXPECT_EQ(catalogue.front().bitrate(), 12000u);
  EXPECT_EQ(catalogue.front().codec(), kCodecH264);
  EXPECT_EQ(default_frame_rate(catalogue.front()), 30u);
  EXPECT_EQ(encoder_kind(catalogue.front())->raw_format, "I420");
}

TEST(EncoderCatalogue, a_configuration_without_encoder_is_unknown_at_60_frames) {
  // With no encoder set, the lookups answer with fallbacks instead of failing: the name "unknown"
  // and 60 frames, where openh264 has 30. Only encoder_kind returns null, which callers have to
  // check.
  const EncoderConf none;
  EXPECT_EQ(encoder_name(none), "unknown");
  EXPECT_EQ(default_frame_rate(none), 60u);
  EXPECT_EQ(encoder_kind(none), nullptr);
  EXPECT_EQ(encoder_preset(EncoderConf::ENCODER_NOT_SET).encoder_case(), EncoderConf::ENCODER_NOT_SET);
}

TEST(EncoderCatalogue, parser_and_payloader_follow_the_codec) {
  struct Case {
    Codec codec;
    std::string_view parser;
    std::string_view payloader;
  };
  // An unspecified codec is treated as H.264, while the bare number 7 gets the VP9 pair, so the
  // two fallbacks differ.
  const std::vector<Case> cases = {{remote_desktop::v1::CODEC_UNSPECIFIED, "h264parse", "rtph264pay"},
                                   {kCodecH264, "h264parse", "rtph264pay"},
                                   {kCodecAv1, "av1parse", "rtpav1pay"},
                                   {kCodecVp9, "vp9parse", "rtpvp9pay"},
                                   {static_cast<Codec>(7), "vp9parse", "rtpvp9pay"}};
  for (const Case& c : cases) {
    EXPECT_EQ(parser_factory(c.codec), c.parser) << c.codec;
    EXPECT_EQ(rtp_payloader_factory(c.codec), c.payloader) << c.codec;
  }
}

// This machine's GStreamer has no AV1 payloader: AV1 is never offered here, whatever else it has.
TEST(EncoderCatalogue, this_machine_offers_only_what_a_connection_carries) {
  // The real registry varies by machine, so no fixed list is expected, only that whatever is
  // offered has its parser and payloader registered.
  const auto registry = platform::ElementRegistry::create();
  for (const EncoderConf& entry : encoder_candidates(*registry)) {
    SCOPED_TRACE(encoder_name(entry));
    EXPECT_TRUE(registry->has_factory(rtp_payloader_factory(entry.codec())));
    EXPECT_TRUE(registry->has_factory(parser_factory(entry.codec())));
  }
  // Where the payloader is installed, AV1 may rightly be offered, so its absence is checked only
  // without it.
  if (!registry->has_factory("rtpav1pay")) {
    const auto names = catalogue_names(encoder_candidates(*registry));
    EXPECT_EQ(std::count(names.begin(), names.end(), "av1enc"), 0);
  }
}

TEST(ActiveEncoderRecord, starts_empty_and_keeps_what_was_recorded) {
  ActiveEncoder record;
  // An empty record reports -1 as its codec, so the value must be checked before it is used as a
  // Codec.
  EXPECT_EQ(record.codec(), -1);
  EXPECT_EQ(record.profile_marker(), 0);
  EXPECT_EQ(record.frame_rate(), 0u);
  EXPECT_FALSE(record.element_name().has_value());

  // The second argument picks the profile marker: true gives kConstrainedBaseline, and false, as
  // in the second call, gives kMainProfile.
  record.record(kCodecH264, true, 30, "openh264enc");
  EXPECT_EQ(record.codec(), kCodecH264);
  EXPECT_EQ(record.profile_marker(), ActiveEncoder::kConstrainedBaseline);
  EXPECT_EQ(record.frame_rate(), 30u);
  EXPECT_EQ(record.element_name(), "openh264enc");

  // A later call replaces the earlier values, so after a swap the marker and name of the H.264
  // encoder are gone.
  record.record(kCodecAv1, false, 30, "av1enc");
  EXPECT_EQ(record.codec(), kCodecAv1);
  EXPECT_EQ(record.profile_marker(), ActiveEncoder::kMainProfile);
  EXPECT_EQ(record.element_name(), "av1enc");
}

TEST(ActiveEncoderRecord, name_falls_back_to_the_catalogue_until_an_encoder_runs) {
  const FakeElementRegistry nothing({}, kCatalogueGst122);
  const FakeElementRegistry av1_and_vp9(
      {"vp9enc", "vp9parse", "rtpvp9pay", "av1enc", "av1parse", "rtpav1pay"}, kCatalogueGst122);
  ActiveEncoder record;
  // With an empty catalogue the name is still openh264enc; otherwise it is the first candidate,
  // here av1enc ahead of vp9enc.
  EXPECT_EQ(active_encoder_name(record, nothing), "openh264enc");
  EXPECT_EQ(active_encoder_name(record, av1_and_vp9), "av1enc");
  record.record(kCodecVp9, false, 30, "vp9enc");
  // Once an encoder is recorded its name wins, even though this registry has no factory for it.
  EXPECT_EQ(active_encoder_name(record, nothing), "vp9enc");
}

}  // namespace
}  // namespace velkor::server
