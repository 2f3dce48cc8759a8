// The updater's pure rules: the manifest reader, versions, addresses, the failure sentences, the
// package kinds and the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "updater/release_manifest.h"
#include "updater/update_failure.h"
#include "updater/update_package.h"
#include "updater/updater_settings.h"

namespace velkor::app::updater {
namespace {

using ::testing::HasSubstr;
using K = UpdaterFailureKind;

// The same string is the key looked up under `platforms` and the text put into the endpoint's
// placeholder.
constexpr const char* kTarget = "linux-x86_64";

// An offer holds version, notes, address and signature, in that order. Leading `v`s are dropped,
// even two of them (`vv2.0.0-rc.1` becomes `2.0.0-rc.1`), and notes that are null read the same as
// notes that are absent. Keys such as `pub_date`, `extra` and `with_elevated_task` have no effect
// on the result.
TEST(UpdateManifest, ReadsBothFormsAndIgnoresKeysNotListed) {
  struct Case {
    const char* body;
    UpdateOffer offer;
  };
  const Case cases[] = {
      {R"({"version":"v1.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://r/p","signature":"c2ln","extra":[1]})",
       {"1.2.0", "n", "https://r/p", "c2ln"}},
      {R"({"version":"vv2.0.0-rc.1","platforms":{"darwin-aarch64":{"url":"https://r/d","signature":"x"},)"
       R"("linux-x86_64":{"url":"https://r/l","signature":"s","with_elevated_task":false}}})",
       {"2.0.0-rc.1", std::nullopt, "https://r/l", "s"}},
      // With `platforms`, the flat members are not what counts.
      {R"({"version":"1.3.0","url":"https://r/flat","signature":"f","platforms":{"linux-x86_64":{"url":"https://r/e","signature":"e"}}})",
       {"1.3.0", std::nullopt, "https://r/e", "e"}},
      {R"({"version":"1.3.0","notes":null,"url":"https://r/p","signature":"s"})",
       {"1.3.0", std::nullopt, "https://r/p", "s"}},
  };
  for (const auto& c : cases) {
    const auto offer = read_update_manifest(c.body, kTarget);
    ASSERT_TRUE(offer) << c.body << ": " << offer.error().text;
    EXPECT_EQ(*offer, c.offer) << c.body;
  }
}

// Each body breaks one rule, and the kind tells a malformed document from a bad version, a bad
// address or a target that is not listed. A `platforms` object without this target is refused even
// when flat members are present and well formed: there is no falling back to them. A repeated key
// is an error too, so two versions in one manifest cannot be settled by whichever comes last.
TEST(UpdateManifest, RefusesWhatIsNotAManifestForThisTarget) {
  struct Case {
    // An owning string, unlike the literals of the test above, because the oversized body is built
    // at run time. It is one byte longer than `kMaxManifestBytes`, and its empty expected text
    // matches every message, so that case checks the kind alone.
    std::string body;
    K kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not json", K::kManifestJson, "at line 1 column"},
      {R"({"url":"https://r/p","signature":"s"})", K::kManifestJson, "missing field `version`"},
      {R"({"version":"1.2.0","url":"https://r/p"})", K::kManifestJson, "missing field `signature`"},
      {R"({"version":"1.2.0","signature":"s"})", K::kManifestJson, "missing field `url`"},
      {R"({"version":1,"url":"https://r/p","signature":"s"})", K::kManifestJson, "invalid type"},
      {R"({"version":"1.2.0","notes":3,"url":"https://r/p","signature":"s"})", K::kManifestJson,
       "invalid type"},
      {R"({"version":"1.2.0","version":"1.3.0","url":"https://r/p","signature":"s"})", K::kManifestJson,
       "duplicate"},
      {R"([])", K::kManifestJson, "expected a map"},
      {R"({"version":"1.2","url":"https://r/p","signature":"s"})", K::kVersionParse,
       "`1.2` is not a semantic version"},
      {R"({"version":"1.2.0","url":"not a url","signature":"s"})", K::kUrlParse, "not a url"},
      {R"({"version":"1.2.0","platforms":[]})", K::kManifestJson, "expected a map"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://r/p"}}})", K::kManifestJson,
       "missing field `signature`"},
      {R"({"version":"1.2.0","url":"https://r/p","signature":"s","platforms":{"windows-x86_64":{"url":"https://r/w","signature":"w"}}})",
       K::kPlatformMissing, "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {std::string(kMaxManifestBytes + 1, ' '), K::kManifestJson, ""},
  };
  for (const auto& c : cases) {
    const auto offer = read_update_manifest(c.body, kTarget);
    // Cutting the body to 80 characters keeps the oversized case from flooding the output of a
    // failed check.
    ASSERT_FALSE(offer) << c.body.substr(0, 80);
    EXPECT_EQ(offer.error().kind, c.kind) << c.body.substr(0, 80);
    EXPECT_THAT(offer.error().text, HasSubstr(c.text)) << c.body.substr(0, 80);
  }
}

// The order is that of semantic versions, not of text: `1.10.0` is newer than `1.9.0` although it
// sorts before it as a string. A pre-release comes before its own release, so `1.1.0-rc.1` is not
// offered to `1.1.0`, but `1.1.1-rc.1` is. Build metadata does not count, so `1.1.0+build.7`
// equals `1.1.0`.
TEST(UpdateManifest, OffersOnlyANewerRelease) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.0", true},          {"v1.2.0", "1.1.0", true},      {"1.1.0", "1.1.0", false},
      {"1.0.9", "1.1.0", false},         {"1.1.0-rc.1", "1.1.0", false}, {"1.1.1-rc.1", "1.1.0", true},
      {"1.1.0+build.7", "1.1.0", false}, {"1.10.0", "1.9.0", true},
  };
  // The result is either a bool or a failure. A failure compares unequal to both true and false,
  // so a version that does not parse cannot pass as "not newer".
  for (const auto& c : cases) EXPECT_EQ(is_newer_release(c.release, c.running), c.newer) << c.release;
  EXPECT_EQ(is_newer_release("1.2", "1.1.0").error().kind, K::kVersionParse);
}

TEST(ReleaseAddress, NamesTheTargetInTheEndpoint) {
  EXPECT_EQ(release_target("x86_64"), "linux-x86_64");
  EXPECT_EQ(release_target("aarch64"), "linux-aarch64");
  EXPECT_EQ(release_url("https://r/client/updater/{{target}}/latest.json", kTarget),
            "https://r/client/updater/linux-x86_64/latest.json");
  // The placeholder is replaced in its percent-encoded form as well as its plain one, and at each
  // place it occurs: here once in the path and once in the query. An endpoint without a
  // placeholder comes back unchanged.
  EXPECT_EQ(release_url("https://r/client/updater/%7B%7Btarget%7D%7D/latest.json?t={{target}}", kTarget),
            "https://r/client/updater/linux-x86_64/latest.json?t=linux-x86_64");
  EXPECT_EQ(release_url("https://r/latest.json", kTarget), "https://r/latest.json");
}

TEST(UpdaterFailures, FixedAndFormattedSentences) {
  // `made` comes from the function under test, and `text` is compared whole, so a change of
  // wording or punctuation fails here. A kind with a fixed sentence drops the detail it is given,
  // as `kNoValidRelease` does with "ignored", while `kSystem` uses the detail as its entire text.
  // Status 404 carries its reason phrase; 599 has no standard phrase, so the number stands alone.
  struct Case {
    UpdaterFailure made;
    K kind;
    const char* text;
  };
  const Case cases[] = {
      {failure(K::kNoEndpoint), K::kNoEndpoint, "Updater does not have any endpoints set."},
      {failure(K::kNoValidRelease, "ignored"), K::kNoValidRelease,
       "Could not fetch a valid release JSON from the remote"},
      {failure(K::kInsecureEndpoint), K::kInsecureEndpoint,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {failure(K::kBinaryMissing), K::kBinaryMissing,
       "binary for the current target not found in the archive"},
      {failure(K::kUnknownPackageFormat), K::kUnknownPackageFormat, "invalid updater binary format"},
      {failure(K::kNoTempDir), K::kNoTempDir, "failed to create temporary directory"},
      {failure(K::kSystem, "disk full"), K::kSystem, "disk full"},
      {platform_missing("linux-x86_64"), K::kPlatformMissing,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {download_status(404), K::kDownloadStatus, "`Download request failed with status: 404 Not Found`"},
      {download_status(599), K::kDownloadStatus, "`Download request failed with status: 599`"},
      {install_and_restore_failed("/opt/v.old"), K::kInstallAndRestoreFailed,
       "failed to install the update and to restore the previous app, which was left at /opt/v.old"},
      {signed_version_mismatch("1.3.0", "1.2.0"), K::kSignedVersionMismatch,
       "The update was signed for version 1.3.0 but the update endpoint announced version 1.2.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made.kind, c.kind) << c.text;
    EXPECT_EQ(c.made.text, c.text);
  }
}

// The literals are split after `\x7F` because a hex escape takes in as many hex digits as follow,
// and the `E` of `ELF` is one. `PK\x05\x06` is how a zip archive without entries begins, so it
// counts as an archive as well.
TEST(UpdatePackage, KindComesFromTheFirstBytes) {
  EXPECT_EQ(package_kind(std::string("\x7F"
                                     "ELF\x02\x01",
                                     6)),
            PackageKind::kExecutable);
  EXPECT_EQ(package_kind(std::string("PK\x03\x04rest", 8)), PackageKind::kArchive);
  EXPECT_EQ(package_kind(std::string("PK\x05\x06", 4)), PackageKind::kArchive);
  // These include a script, an ELF mark one byte short and an empty package. They are refused as
  // an unknown format, so a text file is not installed as a build, and short input is handled
  // without a full mark to compare.
  for (const std::string& other : {std::string("MZ\x90"), std::string("#!/bin/sh\n"),
                                   std::string("\x7F"
                                               "EL"),
                                   std::string()}) {
    EXPECT_EQ(package_kind(other), PackageKind::kUnknown) << other;
    EXPECT_EQ(build_from_package(other, 1024).error().kind, K::kUnknownPackageFormat);
  }
  const std::string elf = std::string(
                              "\x7F"
                              "ELF",
                              4) +
                          "body";
  // A bare executable is itself the build and comes back byte for byte. The next package starts
  // like an archive but has no readable content, so it fails as an unreadable archive and not as
  // an unknown format.
  EXPECT_EQ(build_from_package(elf, 1024), elf);
  EXPECT_EQ(build_from_package(std::string("PK\x03\x04garbage", 11), 1024).error().kind,
            K::kArchiveUnreadable);
}

// The two settings are decided separately: in the first block the endpoint is replaced while the
// key stays built in. In the second both variables are set but malformed, and each falls back to
// its built-in value without an error.
TEST(UpdaterSettings, TheEnvironmentReplacesWellFormedValuesOnly) {
  const std::string key = std::string(kBuiltInPublicKey);
  ASSERT_TRUE(read_public_key(key)) << "the built-in key must be a minisign public key";
  {
    velkor::testing::ScopedEnv endpoint(std::string(kEndpointVariable),
                                        "https://127.0.0.1:9/u/{{target}}.json");
    // Holding the key variable unset keeps a value from the machine's own environment out of the
    // test.
    velkor::testing::ScopedEnv pubkey(std::string(kPublicKeyVariable), std::nullopt);
    const auto settings = read_updater_settings();
    EXPECT_EQ(settings.endpoint, "https://127.0.0.1:9/u/{{target}}.json");
    EXPECT_EQ(settings.public_key, kBuiltInPublicKey);
  }
  {
    velkor::testing::ScopedEnv endpoint(std::string(kEndpointVariable), "no url");
    velkor::testing::ScopedEnv pubkey(std::string(kPublicKeyVariable), "bm90IGEga2V5");
    const auto settings = read_updater_settings();
    EXPECT_EQ(settings.endpoint, kBuiltInEndpoint);
    EXPECT_EQ(settings.public_key, kBuiltInPublicKey);
  }
}

}  // namespace
}  // namespace velkor::app::updater
