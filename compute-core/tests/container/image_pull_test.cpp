// The engine-free parts of an image pull: failure classes, the registry credential header, reference
// comparison and the progress stream.
#include "container/image_pull.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace velkor::compute_core::container {
namespace {

const std::string kHex(64, 'a');
// The reader accepts a digest only with exactly 64 lowercase hex digits, so the samples are built
// to that length.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TEST(PullErrors, Classification) {
  using C = PullErrorClass;
  // The message is weighed before the status: "denied: requested access" with 404 is a refusal,
  // while 404 with an empty or "manifest unknown" message means the image is not there. "pull
  // access denied" also wins over "does not exist" in the same text. Matching ignores case, and
  // text that fits no class, such as a rate limit, is kFailed.
  const struct {
    std::string message;
    std::optional<std::uint16_t> status;
    PullErrorClass kind;
  } cases[] = {
      {"unauthorized: authentication required", std::nullopt, C::kRefused},
      {"Head \"https://r/v2/x/manifests/1\": UNAUTHORIZED", std::nullopt, C::kRefused},
      {"pull access denied for x, repository does not exist", std::nullopt, C::kRefused},
      {"requested access to the resource is denied\n", std::nullopt, C::kRefused},
      {"{\"errors\":[{\"code\":\"DENIED\",\"message\":\"denied\"}]}", std::nullopt, C::kRefused},
      {"insufficient_scope: authorization failed", std::nullopt, C::kRefused},
      {"denied: requested access", 404, C::kRefused},
      {"manifest unknown", 404, C::kNotOnRegistry},
      {"", 404, C::kNotOnRegistry},
      {"", std::nullopt, C::kFailed},
      {"manifest for x:1 not found: manifest unknown", std::nullopt, C::kNotOnRegistry},
      {"no matching manifest for linux/amd64", std::nullopt, C::kNotOnRegistry},
      {"Get \"https://r/v2/\": dial tcp 127.0.0.1:5000: connect: connection refused", std::nullopt,
       C::kUnanswered},
      {"net/http: TLS handshake timeout", std::nullopt, C::kUnanswered},
      {"received unexpected HTTP status: 502 Bad Gateway", std::nullopt, C::kUnanswered},
      {"toomanyrequests: You have reached your pull rate limit", std::nullopt, C::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const PullError error = classify_pull_error(c.message, c.status);
    EXPECT_EQ(error.kind, c.kind);
    // The message is kept as it came, including its case and a trailing newline; only the matching
    // ignores case.
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ((PullError{C::kRefused, "UNAUTHORIZED x"}.text()),
            "the registry refused the pull: UNAUTHORIZED x");
  EXPECT_EQ((PullError{C::kNotOnRegistry, "m"}.text()), "the image is not on the registry: m");
  EXPECT_EQ((PullError{C::kUnanswered, "m"}.text()), "the registry did not answer: m");
  EXPECT_EQ((PullError{C::kFailed, "m"}.text()), "pull failed: m");
}

TEST(PullCredentials, HeaderIsPaddedUrlSafeBase64OfTheFixedObject) {
  // Lengths chosen so the JSON is not a multiple of three bytes and its base64 holds both '-' and '_'.
  for (const std::string token : {"tok", "t?>~", "a.b.c-d_e"}) {
    SCOPED_TRACE(token);
    const std::string header = registry_auth_header("127.0.0.1:5000", token);
    // Padding makes the length a multiple of four; an unpadded encoding would fail here for some
    // of the token lengths.
    EXPECT_EQ(header.size() % 4, 0u);
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
    std::string standard = header;
    // The decoder is given the standard alphabet, so the two URL-safe characters are mapped back
    // first.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const auto bytes = common::decode_base64(standard);
    ASSERT_TRUE(bytes);
    // Compared as text and not as parsed JSON, so the member order and the explicit nulls are part
    // of what is checked.
    EXPECT_EQ(common::as_text(*bytes),
              "{\"username\":null,\"password\":null,\"auth\":null,\"email\":null,\"serveraddress\":\"127.0.0."
              "1:5000\","
              "\"identitytoken\":null,\"registrytoken\":\"" +
                  token + "\"}");
  }
  // These two checks guard the samples themselves: without a '-' or '_' and without padding, the
  // loop above would pass for the wrong encoding too.
  EXPECT_NE(registry_auth_header("r", "t?>~").find_first_of("-_"), std::string::npos);
  EXPECT_TRUE(registry_auth_header("r", "tok").ends_with("="));
}

TEST(ImageReferences, Repository) {
  const struct {
    std::string reference;
    // A leading docker.io/ or index.docker.io/ is dropped, then library/ if a single name follows,
    // so "library/team/app" stays whole. A colon starts a tag only after the last slash, which
    // keeps the port in "registry.test:5000/app". Host names are matched with case, so
    // "Docker.io/app" is unchanged.
    std::string repository;
  } cases[] = {
      {"team/app:1.4", "team/app"},
      {"library/cache:7", "cache"},
      {"cache", "cache"},
      {"library/team/app", "library/team/app"},
      {"library/", ""},
      {"docker.io/library/cache:7", "cache"},
      {"index.docker.io/team/app", "team/app"},
      {"docker.io/team/app:1", "team/app"},
      {"registry.test:5000/team/app:1", "registry.test:5000/team/app"},
      {"registry.test:5000/app", "registry.test:5000/app"},
      {"Docker.io/app", "Docker.io/app"},
      {"app@sha256:abc", "app@sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(normalize_image_ref(c.reference), c.repository);
  }

  const std::vector<std::string> digests = {"no-at-sign", "other/app@" + kDigestA,
                                            "docker.io/team/app@" + kDigestB};
  // The entry without '@' is skipped and the one for other/app does not match. The third matches
  // because both sides are normalized, which removes its docker.io/ prefix.
  EXPECT_EQ(repo_digest_for("team/app:1.4", digests), kDigestB);
  // The digest inside the reference plays no part in the match: the reference names digest A, yet
  // the result is the digest listed for the repository.
  EXPECT_EQ(repo_digest_for("team/app@" + kDigestA, digests), kDigestB);
  EXPECT_EQ(repo_digest_for("Team/app", digests), std::nullopt);
  EXPECT_EQ(repo_digest_for("team/app", {}), std::nullopt);
}

// Ends each message with "\r\n", so the reader also has to cope with a carriage return before the
// newline.
std::string line(const nlohmann::json& message) {
  return message.dump() + "\r\n";
}

StartProgress progress(std::uint32_t done, std::optional<std::uint32_t> layers, std::uint64_t bytes,
                       std::optional<std::uint64_t> total) {
  return StartProgress{StartStage::kPulling, done, layers, bytes, total};
}

TEST(PullStream, OneLayerReportsOnlyChanges) {
  PullStreamReader reader;
  std::vector<StartProgress> reports;
  // Of these messages just three change the totals: the new layer, its first 10 of 100 bytes, and
  // "Pull complete". The id "1" of "Pulling from" is not counted as a layer, the repeated download
  // line and "Download complete" change nothing, and blank lines are skipped.
  const std::string stream =
      line({{"status", "Pulling from team/app"}, {"id", "1"}}) +
      line({{"status", "Pulling fs layer"}, {"id", "L"}}) +
      line({{"status", "Downloading"}, {"id", "L"}, {"progressDetail", {{"current", 10}, {"total", 100}}}}) +
      line({{"status", "Downloading"}, {"id", "L"}, {"progressDetail", {{"current", 10}, {"total", 100}}}}) +
      line({{"status", "Download complete"}, {"id", "L"}}) +
      line({{"status", "Pull complete"}, {"id", "L"}}) + line({{"status", "Digest: " + kDigestA}}) +
      "\n  \n" + line({{"status", "Status: Downloaded newer image"}});
  // Fed in pieces that cut lines apart.
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    auto step = reader.feed(std::string_view(stream).substr(at, 7));
    ASSERT_FALSE(step.failure);
    reports.insert(reports.end(), step.reports.begin(), step.reports.end());
  }
  EXPECT_FALSE(reader.finish().failure);
  EXPECT_EQ(reports, (std::vector<StartProgress>{progress(0, 1, 0, std::nullopt), progress(0, 1, 10, 100),
                                                 progress(1, 1, 10, 100)}));
  EXPECT_EQ(reader.pulled_digest(), kDigestA);
}

// A layer that already exists counts as done at once, giving 1 of 1. B claims 150 of 100 bytes and
// is capped at 100, giving 1 of 2. C's zero total, missing current and negative current are
// ignored, and its "Extracting" does not register it as a layer either. An unknown status, a
// missing id and a missing status are passed over without failing.
TEST(PullStream, LayerAccounting) {
  PullStreamReader reader;
  const auto step = reader.feed(
      line({{"status", "Already exists"}, {"id", "A"}}) +
      line({{"status", "Downloading"}, {"id", "B"}, {"progressDetail", {{"current", 150}, {"total", 100}}}}) +
      line({{"status", "Downloading"}, {"id", "C"}, {"progressDetail", {{"current", 5}, {"total", 0}}}}) +
      line({{"status", "Downloading"}, {"id", "C"}, {"progressDetail", {{"total", 9}}}}) +
      line({{"status", "Downloading"}, {"id", "C"}, {"progressDetail", {{"current", -1}, {"total", 9}}}}) +
      line({{"status", "Extracting"}, {"id", "C"}}) + line({{"status", "Something new"}, {"id", "D"}}) +
      line({{"status", "Waiting"}}) + line({{"id", "E"}}));
  ASSERT_FALSE(step.failure);
  // Had C, D or E been counted, a further report with three or more layers would follow.
  EXPECT_EQ(step.reports,
            (std::vector<StartProgress>{progress(1, 1, 0, std::nullopt), progress(1, 2, 100, 100)}));
  EXPECT_EQ(reader.pulled_digest(), std::nullopt);
}

TEST(PullStream, Digests) {
  const struct {
    std::string name;
    std::vector<std::string> statuses;
    std::optional<std::string> digest;
  } cases[] = {
      {"spaces around", {"Digest:   " + kDigestA + " \t"}, kDigestA},
      {"later wins", {"Digest: " + kDigestA, "Digest: " + kDigestB}, kDigestB},
      {"invalid later one is ignored", {"Digest: " + kDigestA, "Digest: sha256:xyz"}, kDigestA},
      {"upper case", {"Digest: sha256:" + std::string(64, 'A')}, std::nullopt},
      {"63 digits", {"Digest: sha256:" + std::string(63, 'a')}, std::nullopt},
      {"other algorithm", {"Digest: sha512:" + kHex}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest stays in the reader between lines, so each case needs its own.
    PullStreamReader reader;
    for (const auto& status : c.statuses) ASSERT_FALSE(reader.feed(line({{"status", status}})).failure);
    // The last valid digest wins; an invalid one neither replaces it nor fails the pull.
    EXPECT_EQ(reader.pulled_digest(), c.digest);
  }
}

TEST(PullStream, FailuresEndThePull) {
  const struct {
    std::string name;
    std::string stream;
    // An error the engine sends is classified like any other pull error, whereas a line that
    // cannot be read as a message is kFailed.
    PullError failure;
  } cases[] = {
      {"error inside the stream",
       line({{"status", "Pulling fs layer"}, {"id", "L"}}) +
           line({{"errorDetail", {{"message", "manifest unknown"}}}, {"error", "manifest unknown"}}) +
           line({{"status", "Pull complete"}, {"id", "L"}}),
       {PullErrorClass::kNotOnRegistry, "manifest unknown"}},
      {"not JSON", "{\"status\":\n", {PullErrorClass::kFailed, ""}},
      {"not an object", "[1]\n", {PullErrorClass::kFailed, ""}},
      {"duplicate member", "{\"status\":\"a\",\"status\":\"b\"}\n", {PullErrorClass::kFailed, ""}},
      {"status of the wrong type", "{\"status\":1}\n", {PullErrorClass::kFailed, ""}},
      {"line too long",
       std::string(PullStreamReader::kMaxPullMessageBytes + 1, ' '),
       {PullErrorClass::kFailed, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullStreamReader reader;
    auto step = reader.feed(c.stream);
    // finish() is called only if feeding did not fail, so a case may fail at either point. The
    // overlong line is made of spaces without a newline: blank content would be skipped, so its
    // length is what fails it.
    if (!step.failure) step = reader.finish();
    ASSERT_TRUE(step.failure);
    EXPECT_EQ(step.failure->kind, c.failure.kind);
    // An empty expected message means that the wording is not checked, only the class.
    if (!c.failure.message.empty()) {
      EXPECT_EQ(step.failure->message, c.failure.message);
    }
    // Nothing more is read after the failure.
    EXPECT_TRUE(reader.feed(line({{"status", "Pull complete"}, {"id", "Z"}})).reports.empty());
  }
  // A last line without its newline is read at the end.
  PullStreamReader reader;
  EXPECT_FALSE(reader.feed("{\"status\":\"Digest: " + kDigestA + "\"}").failure);
  // The line is complete JSON but has no newline yet, so it stays buffered and the digest is unset
  // until finish() reads it. A caller that skips finish() would lose it.
  EXPECT_EQ(reader.pulled_digest(), std::nullopt);
  EXPECT_FALSE(reader.finish().failure);
  EXPECT_EQ(reader.pulled_digest(), kDigestA);
}

}  // namespace
}  // namespace velkor::compute_core::container
