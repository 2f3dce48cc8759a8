/*
 * Checks the path from a release catalog's JSON to the artifact to download. parse_release_catalog
 * turns the body into a ReleaseCatalog or an error, release_catalog_url builds the address such a
 * body is fetched from, and find_artifact picks an entry by embodiment, platform and architecture.
 * decode_base64_text handles encoded text fields separately. The tests work on literal strings and
 * need no network.
 */
#include "client_core/update/release_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::client_core {
namespace {

using ::testing::HasSubstr;

// Has the five required members and no signature, so it also shows that a signature may be left
// out.
constexpr const char* kArtifact =
    R"({"embodiment":"velkor","platform":"linux","arch":"x86_64","url":"https://r/x","sha256":"ab"})";

TEST(ReleaseCatalog, ReadsArtifactsAndSkipsUnknownMembers) {
  // The three artifacts differ in their signature: absent, a string, and null. Absent and null
  // both read as no value, and the extra `notes` and `size` members are ignored.
  const std::string body =
      std::string(R"({"version":"1.2.3","notes":"n","artifacts":[)") + kArtifact +
      R"(,{"embodiment":"e","platform":"p","arch":"a","url":"u","sha256":"s","signature":"c2ln","size":4},)" +
      R"({"embodiment":"e","platform":"p","arch":"a","url":"u","sha256":"s","signature":null}]})";
  const auto catalog = parse_release_catalog(body);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->version, "1.2.3");
  ASSERT_EQ(catalog->artifacts.size(), 3u);
  EXPECT_EQ(catalog->artifacts[0],
            (CatalogArtifact{"velkor", "linux", "x86_64", "https://r/x", "ab", std::nullopt}));
  EXPECT_EQ(catalog->artifacts[1].signature, "c2ln");
  EXPECT_EQ(catalog->artifacts[2].signature, std::nullopt);
}

TEST(ReleaseCatalog, RefusesMalformedCatalogs) {
  struct Case {
    std::string body;
    const char* message;
  };
  // Types are not converted: a numeric version or signature is refused. A repeated `version` is an
  // error too, rather than the last one winning.
  const std::vector<Case> cases = {
      {R"({"artifacts":[]})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `artifacts`"},
      {R"({"version":"1","artifacts":{}})", "expected a sequence"},
      {R"({"version":1,"artifacts":[]})", "invalid type"},
      {R"({"version":"1","artifacts":[{"embodiment":"e","platform":"p","arch":"a","url":"u"}]})",
       "missing field `sha256`"},
      {R"({"version":"1","artifacts":[{"embodiment":"e","platform":"p","arch":"a","url":"u","sha256":"s","signature":3}]})",
       "invalid type"},
      {R"({"version":"1","version":"2","artifacts":[]})", "duplicate"},
      {R"([])", "expected a map"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    const auto catalog = parse_release_catalog(c.body);
    ASSERT_FALSE(catalog) << c.body;
    EXPECT_THAT(catalog.error().text(), HasSubstr(c.message)) << c.body;
  }
}

TEST(ReleaseCatalog, BuildsCatalogAddressesAndPicksTheFirstMatchingArtifact) {
  EXPECT_EQ(release_catalog_url("https://rel.example", ""), "https://rel.example/downloads/latest.json");
  EXPECT_EQ(release_catalog_url("https://rel.example", "2.0.0"), "https://rel.example/downloads/v2.0.0.json");
  // Leading v's are removed before a single one is put back, so "vv2.0.0" and "2.0.0" give the
  // same address. In the next case each slash becomes %2F, which keeps the version inside one path
  // segment.
  EXPECT_EQ(release_catalog_url("https://rel.example", "vv2.0.0"),
            "https://rel.example/downloads/v2.0.0.json");
  EXPECT_EQ(release_catalog_url("https://rel.example", "1/../x"),
            "https://rel.example/downloads/v1%2F..%2Fx.json");

  // The first entry fails on the architecture and the other two both match, so the order in the
  // catalog decides: "first" wins.
  ReleaseCatalog catalog{"1.0.0",
                         {{"velkor", "linux", "aarch64", "a", "", std::nullopt},
                          {"velkor", "linux", "x86_64", "first", "", std::nullopt},
                          {"velkor", "linux", "x86_64", "second", "", std::nullopt}}};
  const auto* chosen = find_artifact(catalog, "velkor", "linux", "x86_64");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->url, "first");
  EXPECT_EQ(find_artifact(catalog, "velkor", "windows", "x86_64"), nullptr);
}

TEST(ReleaseCatalog, DecodesBase64TextFields) {
  EXPECT_EQ(decode_base64_text(" aGVsbG8=\n"), "hello");
  // The same text as above without its padding character is refused, so padding is required,
  // whereas surrounding white space is dropped.
  const auto unpadded = decode_base64_text("aGVsbG8");
  EXPECT_EQ(unpadded.error().kind, ReleaseErrorKind::kInvalidBase64);
  EXPECT_THAT(unpadded.error().text(), HasSubstr("invalid base64: "));
  // This is valid base64, but the decoded bytes are not text, which is reported as a separate kind
  // of error.
  const auto not_text = decode_base64_text("/w==");
  EXPECT_EQ(not_text.error().kind, ReleaseErrorKind::kNotUtf8Text);
  EXPECT_EQ(not_text.error().text(), "the decoded bytes are not UTF-8 text");
}

}  // namespace
}  // namespace velkor::client_core
