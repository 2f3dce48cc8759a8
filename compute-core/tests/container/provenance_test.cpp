/*
 * Exercises a provenance key from its text form to its use: strict parsing, loading or making the
 * key file together with its marker, and judging containers by the tag in their labels. The file
 * tests work in a temporary directory and often count its entries, so a leftover staging file
 * would show. The verification tests need no files: `test_key` gives fixed key bytes, `marked`
 * gives a container whose tag fits its labels, and the cases then alter that container or the key.
 * Results are variants, so a test checks which alternative is held before it reads the reason or
 * key inside.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "compute_core/container/provenance.h"
#include "container/temp_dir.h"

namespace velkor::compute_core::docker {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// 64 hex digits make 32 key bytes. The first is 00 and the last 1f, which the parser test reads
// back at indexes 0 and 31.
constexpr std::string_view kHex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Builds the three-line key text. The values go in as raw text, so a case can pass a malformed
// number or key, and one `eol` ends all three lines.
std::string key_file(std::string_view created, std::string_view hex, std::string_view eol = "\n") {
  return "velkor-provenance-key v1" + std::string(eol) + "created_at=" + std::string(created) +
         std::string(eol) + "key=" + std::string(hex) + std::string(eol);
}

TEST(ProvenanceKeyFile, ParsesTheFormatStrictly) {
  struct Case {
    std::string name;
    std::string text;
    bool loads;
    // Compared only for rows that load, so refused rows leave it at the default.
    std::int64_t created_at = 0;
  };
  std::string upper(kHex64);
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The number rows sit on the limits of a signed 64-bit value: -9223372036854775808 loads as
  // INT64_MIN, while 9223372036854775808, one above the maximum, is refused. The rows with 62 and
  // 66 hex digits are even, so a check for whole pairs alone would let them through; the length
  // must be exactly 64.
  const std::vector<Case> cases = {
      {"plain", key_file("1700000000", kHex64), true, 1700000000},
      {"crlf line ends", key_file("5", kHex64, "\r\n"), true, 5},
      {"upper-case hex", key_file("5", upper), true, 5},
      {"fourth line ignored", key_file("5", kHex64) + "anything at all\n", true, 5},
      {"last line without line feed", key_file("5", kHex64).substr(0, key_file("5", kHex64).size() - 1), true,
       5},
      {"plus sign", key_file("+42", kHex64), true, 42},
      {"negative", key_file("-9223372036854775808", kHex64), true, INT64_MIN},
      {"header with trailing blank",
       "velkor-provenance-key v1 \ncreated_at=5\nkey=" + std::string(kHex64) + "\n", false},
      {"header only", "velkor-provenance-key v1", false},
      {"sign without digits", key_file("+", kHex64), false},
      {"nothing after equals", key_file("", kHex64), false},
      {"two signs", key_file("+-5", kHex64), false},
      {"overflow", key_file("9223372036854775808", kHex64), false},
      {"62 hex digits", key_file("5", kHex64.substr(0, 62)), false},
      {"66 hex digits", key_file("5", std::string(kHex64) + "00"), false},
      {"odd hex count", key_file("5", std::string(kHex64) + "0"), false},
      {"non-hex character", key_file("5", "g" + std::string(kHex64.substr(1))), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_provenance_key_text(c.text);
    if (!c.loads) {
      ASSERT_TRUE(std::holds_alternative<ProvenanceKeyFileUnreadable>(parsed));
      // Every malformed row gives this same text, whichever line is at fault.
      EXPECT_EQ(std::get<ProvenanceKeyFileUnreadable>(parsed).error, "not a provenance key file");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ProvenanceKey>(parsed));
    const auto& key = std::get<ProvenanceKey>(parsed);
    EXPECT_EQ(key.created_at, c.created_at);
    EXPECT_EQ(key.key[0], 0x00);
    EXPECT_EQ(key.key[31], 0x1f);
  }
  // The header is right and the second line is a lone 0xff byte, which cannot occur in UTF-8. The
  // error must name the encoding, not the key format.
  auto bad_utf8 = parse_provenance_key_text("velkor-provenance-key v1\n\xff\n");
  ASSERT_TRUE(std::holds_alternative<ProvenanceKeyFileUnreadable>(bad_utf8));
  EXPECT_EQ(std::get<ProvenanceKeyFileUnreadable>(bad_utf8).error, "stream did not contain valid UTF-8");
}

TEST(ProvenanceKeyFile, RefusesLinksAndOversizedFiles) {
  TempDir dir;
  const auto real = dir.path() / "real.key";
  write_text(real, key_file("5", kHex64));
  const auto link = dir.path() / "link.key";
  std::filesystem::create_symlink(real, link);
  // Loading the target directly shows that its content is good, so the refusal of link.key below
  // comes from the link itself.
  EXPECT_TRUE(std::holds_alternative<ProvenanceKey>(parse_provenance_key_file(real)));
  EXPECT_TRUE(std::holds_alternative<ProvenanceKeyFileUnreadable>(parse_provenance_key_file(link)));
  // A missing file has an alternative of its own, apart from unreadable: loading may make a key in
  // the first case but must not overwrite what is there in the second.
  EXPECT_TRUE(
      std::holds_alternative<ProvenanceKeyFileMissing>(parse_provenance_key_file(dir.path() / "none.key")));
  const auto big = dir.path() / "big.key";
  // The 5000 extra characters fall on a fourth line, which the parser ignores, so it is the size
  // and not the content that gets this file refused.
  write_text(big, key_file("5", kHex64) + std::string(5000, 'x'));
  EXPECT_TRUE(std::holds_alternative<ProvenanceKeyFileUnreadable>(parse_provenance_key_file(big)));
}

TEST(ProvenanceKeyLoading, MakesThePrivateKeyAndMarkerOnceAndLoadsThemAfter) {
  TempDir dir;
  const auto key_path = dir.path() / "compute-state.provenance.key";
  const auto marker_path = dir.path() / "compute-state.provenance.made";
  auto made = load_or_make_provenance_key(key_path);
  ASSERT_TRUE(std::holds_alternative<ProvenanceKeyLoaded>(made));
  const auto key = std::get<ProvenanceKeyLoaded>(made).key;

  struct stat info {};
  ASSERT_EQ(::stat(key_path.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const std::string text = read_text(key_path);
  const std::string created = std::to_string(key.created_at);
  EXPECT_TRUE(text.starts_with("velkor-provenance-key v1\ncreated_at=" + created + "\nkey="));
  EXPECT_EQ(std::ranges::count(text, '\n'), 3);
  // The marker repeats the key's own creation time, so the two files can be matched.
  EXPECT_EQ(read_text(marker_path), "made " + created + "\n");
  // Only the key and its marker are left: the staging file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // The second load must give back the same bytes and leave the file untouched. A new key here
  // would stop containers marked under the first one from verifying.
  auto again = load_or_make_provenance_key(key_path);
  ASSERT_TRUE(std::holds_alternative<ProvenanceKeyLoaded>(again));
  EXPECT_EQ(std::get<ProvenanceKeyLoaded>(again).key.key, key.key);
  EXPECT_EQ(read_text(key_path), text);
}

TEST(ProvenanceKeyLoading, NamesEachUnusableState) {
  TempDir dir;
  const auto key_path = dir.path() / "compute-state.provenance.key";
  const auto marker_path = dir.path() / "compute-state.provenance.made";
  // Loads afresh on each call from whatever files stand at that moment, and folds success into the
  // word "loaded" so that one string comparison covers both outcomes.
  auto why = [&] {
    auto state = load_or_make_provenance_key(key_path);
    return std::holds_alternative<ProvenanceKeyUnavailable>(state)
               ? std::get<ProvenanceKeyUnavailable>(state).why
               : std::string("loaded");
  };

  // Marker without key: never make a new one.
  write_text(marker_path, "made 5\n");
  EXPECT_EQ(why(), "the provenance key at " + key_path.string() + " is missing, and this Compute made one (" +
                       marker_path.string() +
                       " says so); nothing is created or started until it is restored");
  // The refusal must also leave the path empty, or the next load would find a key that made none
  // of the existing marks.
  EXPECT_FALSE(std::filesystem::exists(key_path));

  // The marker is still there, but a key file that exists and cannot be parsed is reported as
  // unreadable, not as missing.
  write_text(key_path, "garbage\n");
  EXPECT_EQ(
      why(),
      "the provenance key at " + key_path.string() +
          " is unreadable (not a provenance key file); nothing is created or started until it is restored");

  // A key without a marker is accepted and the marker written then.
  std::filesystem::remove(marker_path);
  write_text(key_path, key_file("77", kHex64));
  EXPECT_EQ(why(), "loaded");
  // The marker takes 77 from the key file, not the time of this load.
  EXPECT_EQ(read_text(marker_path), "made 77\n");
}

TEST(ProvenanceKeyLoading, AFailedKeyWriteLeavesNoKeyFile) {
  TempDir dir;
  const auto key_path = dir.path() / "compute-state.provenance.key";
  // A child whose files may not grow past 40 bytes fails the key write half-way (as a full disk
  // would); the limit must not reach this process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto state = load_or_make_provenance_key(key_path);
    const auto* unavailable = std::get_if<ProvenanceKeyUnavailable>(&state);
    // The parent sees nothing of the child's memory, so the result travels as the exit status.
    // `_exit` ends the child without unwinding the test or flushing output buffers copied from the
    // parent.
    const bool refused =
        unavailable != nullptr &&
        unavailable->why.starts_with("cannot make the provenance key at " + key_path.string() + ": ");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself; death by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // No key, no staging file and no marker may remain. A marker alone would make the load below
  // refuse to make a key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  // With the fault gone the next load makes a whole key.
  EXPECT_TRUE(std::holds_alternative<ProvenanceKeyLoaded>(load_or_make_provenance_key(key_path)));
}

TEST(ProvenanceKeyLoading, AKeyMadeMeanwhileIsNeverReplaced) {
  TempDir dir;
  const auto key_path = dir.path() / "compute-state.provenance.key";
  // Another process wins the race between the look and the link: its key stays whole.
  std::filesystem::create_directory(key_path);
  auto state = load_or_make_provenance_key(key_path);
  // A directory cannot be read as a key, and a link cannot be put over it, so the load ends as
  // unavailable.
  ASSERT_TRUE(std::holds_alternative<ProvenanceKeyUnavailable>(state));
  EXPECT_TRUE(std::filesystem::is_directory(key_path));
  // No key was made, so no marker may claim one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "compute-state.provenance.made"));
  // The one entry left is the directory itself; the staging file has been removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The default creation time is 2023-11-14T22:13:20Z, and the date cases below are set around that
// second. The largest key byte is 31 * 7 = 217, so the cast loses nothing.
ProvenanceKey test_key(std::int64_t created_at = 1'700'000'000) {
  ProvenanceKey key;
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(i * 7);
  key.created_at = created_at;
  return key;
}

// The tag is made over the fixed name velkor-instance-a whatever `name` says, so a caller can give
// the container another name and get a tag that does not fit. An empty digest still leaves a
// digest label, with an empty value.
InspectedContainer marked(const ProvenanceKey& key, std::string name, std::string image, std::string digest) {
  InspectedContainer container;
  container.labels = std::map<std::string, std::string>{
      {"velkor.provenance", provenance_label_value(key, "velkor-instance-a", image, digest)},
      {"velkor.expected_image", image},
      {"velkor.pulled_digest", digest},
  };
  container.name = std::move(name);
  container.image = image;
  // Later than the default key time, so a container whose mark is removed does not count as older
  // than the key unless the case also changes this.
  container.created = "2030-01-01T00:00:00Z";
  container.state_status = "running";
  return container;
}

TEST(ProvenanceLabel, IsTheTagOverTheExactMessage) {
  // The length is given because the text holds NUL bytes, at which a plain C string would end: 20
  // for the prefix, 1 + 1 for NUL and n, 1 + 3 for NUL and img, and a last NUL before the empty
  // digest make 27.
  EXPECT_EQ(provenance_message("n", "img", ""), std::string("velkor.provenance.v1\0n\0img\0", 27));
  const auto value = provenance_label_value(test_key(), "velkor-instance-a", "sha256:abc", "sha256:def");
  // Three characters of "v1:" and 64 hex digits.
  EXPECT_EQ(value.size(), 67u);
  EXPECT_TRUE(value.starts_with("v1:"));
  EXPECT_EQ(value, provenance_label_value(test_key(), "velkor-instance-a", "sha256:abc", "sha256:def"));
  // The digest is part of the message, so leaving it out changes the tag.
  EXPECT_NE(value, provenance_label_value(test_key(), "velkor-instance-a", "sha256:abc", ""));
}

TEST(ProvenanceVerification, DecidesEveryCase) {
  const ProvenanceKey key = test_key();
  // The holder has two levels: an empty optional means that no load has happened yet, while a
  // state inside it is either a loaded key or the reason why there is none.
  const ProvenanceKeyHolder holder = ProvenanceKeyState{ProvenanceKeyLoaded{key}};
  const auto base = marked(key, "/velkor-instance-a", "sha256:img", "sha256:dig");
  const std::string kNoProvenance =
      "it carries no provenance and was not created before this Compute bound its containers";
  const std::string kNoVerify = "its provenance does not verify under this Compute's key";

  struct Case {
    std::string name;
    InspectedContainer container;
    ProvenanceKeyHolder holder;
    std::string expect;  // "verified", "verified-nodigest", "predates" or the refusal reason
  };
  std::vector<Case> cases;
  cases.push_back({"verified", base, holder, "verified"});
  {
    auto c = base;
    // The tag covers the name without its leading slashes, so one or two of them make no
    // difference.
    c.name = "//velkor-instance-a";
    cases.push_back({"two leading slashes", c, holder, "verified"});
  }
  cases.push_back({"holder empty", base, std::nullopt, "this Compute's provenance key is not loaded"});
  cases.push_back(
      {"key unavailable", base, ProvenanceKeyState{ProvenanceKeyUnavailable{"why not"}}, "why not"});
  {
    // These rows share one container that is changed step by step and copied at each push, so the
    // mark stays erased throughout. Without a mark, only creation in an earlier second than the
    // key's counts as older: 22:13:19.999999999 passes, 22:13:20.5 does not, and a time that is
    // absent or unparsable is refused.
    auto c = base;
    c.labels->erase("velkor.provenance");
    c.created = "2023-11-14T22:13:19.999999999Z";  // one second before created_at
    cases.push_back({"older without mark", c, holder, "predates"});
    c.created = "2023-11-14T22:13:20.5Z";  // the same second
    cases.push_back({"same second without mark", c, holder, kNoProvenance});
    c.created = "not a time";
    cases.push_back({"unparsable created", c, holder, kNoProvenance});
    c.labels.reset();
    c.created = "2000-01-01T00:00:00+02:00";
    cases.push_back({"no labels, old", c, holder, "predates"});
    c.created.reset();
    cases.push_back({"no labels, no created", c, holder, kNoProvenance});
  }
  {
    auto c = base;
    // The mark is still there, so this gets a reason of its own instead of the general one for a
    // tag that does not verify.
    c.labels->erase("velkor.expected_image");
    cases.push_back({"no expected image", c, holder, "its provenance names no image"});
  }
  {
    // A missing digest label enters the message as an empty digest. This tag was made over an
    // empty digest and so verifies, but the verdict then reports no digest.
    auto c = marked(key, "/velkor-instance-a", "sha256:img", "");
    c.labels->erase("velkor.pulled_digest");
    cases.push_back({"no digest label, tag over empty digest", c, holder, "verified-nodigest"});
  }
  {
    auto c = base;
    // Here the tag was made over sha256:dig, so reading the missing label as empty gives another
    // message and the tag fails.
    c.labels->erase("velkor.pulled_digest");
    cases.push_back({"digest label dropped", c, holder, kNoVerify});
  }
  {
    auto c = base;
    auto& mark = (*c.labels)["velkor.provenance"];
    // Starts behind "v1:", so the prefix keeps its case and only the hex digits change; these are
    // read in either case.
    for (std::size_t i = 3; i < mark.size(); ++i) mark[i] = static_cast<char>(std::toupper(mark[i]));
    cases.push_back({"upper-case tag", c, holder, "verified"});
    auto other_prefix = base;
    (*other_prefix.labels)["velkor.provenance"].replace(0, 3, "v2:");
    cases.push_back({"other prefix", other_prefix, holder, kNoVerify});
    auto short_tag = base;
    (*short_tag.labels)["velkor.provenance"].pop_back();
    cases.push_back({"63 digits", short_tag, holder, kNoVerify});
    auto bare = base;
    (*bare.labels)["velkor.provenance"] = "v1:";
    cases.push_back({"prefix only", bare, holder, kNoVerify});
    auto other_name = base;
    // The name is under the tag, so labels copied to another container do not verify there.
    other_name.name = "/velkor-instance-b";
    cases.push_back({"other name", other_name, holder, kNoVerify});
    // The creation time is not part of the message. It serves only to judge unmarked containers,
    // so a key with the same bytes still verifies.
    cases.push_back({"same key bytes, other created_at", base,
                     ProvenanceKeyState{ProvenanceKeyLoaded{test_key(1)}}, "verified"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProvenanceVerdict verdict = verify_provenance(c.holder, c.container);
    if (c.expect == "verified" || c.expect == "verified-nodigest") {
      ASSERT_TRUE(std::holds_alternative<ProvenanceVerified>(verdict));
      const auto& verified = std::get<ProvenanceVerified>(verdict);
      EXPECT_EQ(verified.expected_image, "sha256:img");
      EXPECT_EQ(verified.pulled_digest,
                c.expect == "verified" ? std::optional<std::string>("sha256:dig") : std::nullopt);
    } else if (c.expect == "predates") {
      EXPECT_TRUE(std::holds_alternative<ProvenancePredatesKey>(verdict));
    } else {
      ASSERT_TRUE(std::holds_alternative<ProvenanceRefused>(verdict));
      EXPECT_EQ(std::get<ProvenanceRefused>(verdict).reason, c.expect);
    }
  }
  ProvenanceKey other = test_key();
  // One flipped bit in the key is enough to refuse the untouched container.
  other.key[0] ^= 1;
  EXPECT_TRUE(std::holds_alternative<ProvenanceRefused>(
      verify_provenance(ProvenanceKeyState{ProvenanceKeyLoaded{other}}, base)));
}

TEST(ProvenanceImageCheck, AcceptsOnlyTheExpectedImage) {
  const ProvenanceKey key = test_key();
  const ProvenanceKeyHolder holder = ProvenanceKeyState{ProvenanceKeyLoaded{key}};
  auto same = marked(key, "/velkor-instance-a", "sha256:img", "");
  EXPECT_TRUE(std::holds_alternative<ImageAccepted>(check_expected_image(holder, same)));

  auto other = same;
  other.image = "sha256:other";
  // A container that is created but not started has not run the other image yet, so it gets an
  // outcome of its own instead of a refusal.
  other.state_status = "created";
  EXPECT_TRUE(std::holds_alternative<ImageUnstartedOnOtherImage>(check_expected_image(holder, other)));
  // Once the state is anything else, here exited or not reported at all, the same mismatch is
  // refused.
  const std::string refusal = "it runs another image than sha256:img, the one this daemon created it to run";
  for (std::optional<std::string> state :
       {std::optional<std::string>("exited"), std::optional<std::string>()}) {
    other.state_status = state;
    auto check = check_expected_image(holder, other);
    ASSERT_TRUE(std::holds_alternative<ProvenanceRefused>(check));
    EXPECT_EQ(std::get<ProvenanceRefused>(check).reason, refusal);
  }
  // An image that is not reported cannot be matched, so it is refused too.
  other.image.reset();
  other.state_status = "running";
  EXPECT_TRUE(std::holds_alternative<ProvenanceRefused>(check_expected_image(holder, other)));

  // A container older than the key has no label to name its image, so there is nothing to compare
  // and any image passes.
  auto older = same;
  older.labels.reset();
  older.image = "sha256:anything";
  older.created = "2001-01-01T00:00:00Z";
  EXPECT_TRUE(std::holds_alternative<ImageAccepted>(check_expected_image(holder, older)));
  auto check = check_expected_image(std::nullopt, same);
  ASSERT_TRUE(std::holds_alternative<ProvenanceRefused>(check));
  EXPECT_EQ(std::get<ProvenanceRefused>(check).reason, "this Compute's provenance key is not loaded");
}

TEST(ProvenancePaths, DerivesTheMarkerAndPinStore) {
  const std::filesystem::path dir = "/data/com.velkor.desktop";
  // The marker replaces the final .key, or is appended when the name has no extension. The pin
  // store instead drops the whole .provenance.key ending; custom.key lacks that ending, so it
  // keeps its full name and gets the suffix added.
  EXPECT_EQ(provenance_marker_path(dir / "compute-state.provenance.key"),
            dir / "compute-state.provenance.made");
  EXPECT_EQ(provenance_marker_path(dir / "keyfile"), dir / "keyfile.made");
  EXPECT_EQ(runtime_pins_path(dir / "compute-state.provenance.key"), dir / "compute-state.runtime-pins");
  EXPECT_EQ(runtime_pins_path(dir / "custom.key"), dir / "custom.key.runtime-pins");
}

}  // namespace
}  // namespace velkor::compute_core::docker
