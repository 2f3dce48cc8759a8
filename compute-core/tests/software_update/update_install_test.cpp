/*
 * Checks the building blocks of an update one by one, without a server: verifying a catalog
 * signature, trying out a staged copy, replacing the program file and rolling it back. The
 * signature tests share two key pairs, one trusted and one foreign, made once for the suite. The
 * file tests each get a scratch directory in which small shell scripts act as program binaries,
 * since staging and installing run the file to ask for its version. After each file operation the
 * tests compare both the content of the program and the list of names in its directory, so
 * leftovers count as failures.
 */
#include "compute_core/software_update/update_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/file_text.h"
#include "testing/release_signer.h"
#include "testing/scratch_dir.h"

namespace velkor::compute_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::read_text;

// The stream is closed before the mode is set, and setting it explicitly makes the result
// independent of the umask. The default is executable because most of these files are run.
void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0755)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// Prints before it exits, so a case can combine a correct version with a failing exit code. The
// text must not contain a single quote, which would end the shell string.
std::string script_printing(const std::string& output, int code = 0) {
  return "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(code) + "\n";
}

// One key pair for the whole suite: making it runs minisign.
class CatalogSignature : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The directory has to exist first: both signers keep their keys in subdirectories of it.
    keys_ = std::make_unique<testing::ScratchDir>();
    auto signer = testing::ReleaseSigner::create(keys_->path() / "trusted");
    ASSERT_TRUE(signer) << signer.error();
    signer_ = std::make_unique<testing::ReleaseSigner>(std::move(*signer));
    auto other = testing::ReleaseSigner::create(keys_->path() / "other");
    ASSERT_TRUE(other) << other.error();
    other_ = std::make_unique<testing::ReleaseSigner>(std::move(*other));
  }
  static void TearDownTestSuite() {
    // The signers go before the directory that holds their keys.
    signer_.reset();
    other_.reset();
    keys_.reset();
  }

  static std::string sign(const std::string& bytes, const testing::SignOptions& options = {}) {
    auto signature = signer_->sign(bytes, options);
    // EXPECT instead of ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(signature) << signature.error();
    return signature.value_or("");
  }

  static inline std::unique_ptr<testing::ScratchDir> keys_;
  static inline std::unique_ptr<testing::ReleaseSigner> signer_;
  static inline std::unique_ptr<testing::ReleaseSigner> other_;
};

TEST_F(CatalogSignature, AcceptsAPrehashedSignatureOfTheBytes) {
  const std::string bytes = script_printing("velkor 1.2.3");
  const std::string signature = sign(bytes);
  EXPECT_TRUE(verify_catalog_signature(signer_->public_key_base64(), bytes, signature));
  // Surrounding white space and a final newline are not part of either text.
  EXPECT_TRUE(
      verify_catalog_signature("  " + signer_->public_key_base64() + "\n", bytes, "\t" + signature + "\r\n"));
}

TEST_F(CatalogSignature, RefusesWhatTheTrustedKeyDidNotSign) {
  const std::string bytes = script_printing("velkor 1.2.3");
  const std::string key = signer_->public_key_base64();

  // The same signature with its trusted comment changed.
  auto document = common::decode_base64(sign(bytes, {.trusted_comment = "release 1.2.3"}));
  ASSERT_TRUE(document);
  std::string text(common::as_text(*document));
  // Both texts are 13 characters long, so only the comment changes. The signature over the file
  // stays valid, which leaves the separate signature over the trusted comment as the one that must
  // fail. If the text were not found, replace would throw.
  text.replace(text.find("release 1.2.3"), 13, "release 9.9.9");
  const std::string altered_comment = common::encode_base64(common::as_bytes(text));

  auto by_other_key = other_->sign(bytes);
  ASSERT_TRUE(by_other_key);
  // Valid base64 of something that is no minisign document, so decoding succeeds and the refusal
  // has to come from parsing. It serves below both as a key and as a signature, with a different
  // error for each.
  const std::string not_a_document = common::encode_base64(common::as_bytes("hello\n"));

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string error;
  };
  // Each case spoils one input and keeps the others valid, so the start of the error tells which
  // check refused it.
  const std::vector<Case> cases = {
      {"other bytes", key, sign(bytes + "\n"), "the signature does not match the file"},
      {"legacy form", key, sign(bytes, {.legacy = true}),
       "legacy minisign signatures are not accepted; the file must be signed prehashed"},
      {"another key", key, *by_other_key, "the signature was made with key"},
      {"altered trusted comment", key, altered_comment, "the trusted comment's signature does not match"},
      {"key not base64", "not base64!", sign(bytes), "invalid base64: "},
      {"key not a document", not_a_document, sign(bytes), "pinned updater public key is invalid: "},
      {"signature not a document", key, not_a_document, "catalog signature is not a minisign document: "},
      {"signature not UTF-8", key, common::encode_base64(common::as_bytes("\xff\xfe")),
       "the decoded bytes are not UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_catalog_signature(c.key, bytes, c.signature);
    // Fatal, because the error may be read only from a failed result.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_THAT(verified.error().text(), StartsWith(c.error)) << c.name;
  }
}

class ProgramFile : public ::testing::Test {
 protected:
  fs::path program() const { return dir_.path() / "velkor"; }
  // The staging name contains the process id, and staging runs in the test process, so this is the
  // very path that stage_update_binary will pick.
  fs::path staged() const { return staging_path(program(), static_cast<long>(::getpid())); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      found.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting keeps comparisons of several names stable.
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::ScratchDir dir_;
};

TEST_F(ProgramFile, StagingNamesFollowTheProgram) {
  // The copy is staged next to the program, under a hidden name with the process id. An extension
  // is kept and moves behind the id, as the .exe case shows.
  EXPECT_EQ(staging_path("/opt/velkor/velkor", 4242), fs::path("/opt/velkor/.velkor-update-check-4242"));
  EXPECT_EQ(staging_path("/opt/velkor/velkor.exe", 4242),
            fs::path("/opt/velkor/.velkor-update-check-4242.exe"));
}

TEST_F(ProgramFile, StagedCopyMustReportTheExpectedVersion) {
  struct Case {
    std::string script;
    const char* expected;
    std::optional<std::string> error;
  };
  // The expected version is taken literally and the message adds its own "v", so "v1.2.3" does not
  // match a program that reports 1.2.3 and appears as "vv1.2.3". Output without the program name
  // cannot be parsed. The right version does not help a program that exits with 3, and death by a
  // signal is told apart from an exit code. The last content is neither a binary nor a script with
  // an interpreter line, so it cannot even be started.
  const std::vector<Case> cases = {
      {script_printing("velkor 1.2.3"), "1.2.3", std::nullopt},
      {script_printing("velkor 1.2.3"), "v1.2.3",
       "installed binary reports v1.2.3, expected vv1.2.3; the release artifact disagrees with its manifest"},
      {script_printing("1.2.3"), "1.2.3", "cannot parse version from: 1.2.3"},
      {script_printing("velkor 1.2.3", 3), "1.2.3", "installed binary exited with exit code 3 on --version"},
      {"#!/bin/sh\nkill -9 $$\n", "1.2.3", "installed binary exited with signal 9 on --version"},
      {"not a program\n", "1.2.3", "cannot run the installed binary: cannot start"},
  };
  write_file(program(), script_printing("velkor 1.0.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto staged_result = stage_update_binary(program(), c.script, c.expected);
    if (c.error) {
      ASSERT_FALSE(staged_result);
      EXPECT_THAT(staged_result.error().text(), StartsWith(*c.error));
    } else {
      EXPECT_TRUE(staged_result) << staged_result.error().text();
    }
    // Only the program is left, as it was.
    EXPECT_EQ(names(), std::vector<std::string>{"velkor"});
    EXPECT_EQ(read_text(program()), script_printing("velkor 1.0.0"));
  }
}

TEST_F(ProgramFile, StagingNeverTouchesAFileOfItsName) {
  write_file(program(), script_printing("velkor 1.0.0"));
  // Occupies the staging path in advance. Staging must refuse instead of overwriting the file, and
  // its cleanup must not delete a file that it did not create.
  write_file(staged(), "someone else's", fs::perms(0600));
  const auto staged_result = stage_update_binary(program(), script_printing("velkor 1.2.3"), "1.2.3");
  ASSERT_FALSE(staged_result);
  EXPECT_THAT(staged_result.error().text(),
              StartsWith("cannot stage the downloaded binary for verification: "));
  EXPECT_EQ(read_text(staged()), "someone else's");
}

TEST_F(ProgramFile, ReplacementKeepsThePreviousFileUntilToldWhatToDoWithIt) {
  // A mode other than the usual 0755, so that the check below can tell a preserved mode from a
  // default one.
  write_file(program(), "old", fs::perms(0750));
  // A leftover from before must not block the replacement; it gives way to the file being replaced
  // now.
  write_file(dir_.path() / "velkor.old", "from an earlier update");

  auto replaced = replace_running_binary(program(), "new", "reinstall by hand");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(read_text(program()), "new");
  EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0750));
  EXPECT_EQ(read_text(dir_.path() / "velkor.old"), "old");
  // After a replacement the previous file waits as velkor.old until one of two calls settles it:
  // restore() moves it back, while keep() below drops it and leaves the new program.
  ASSERT_TRUE(replaced->restore());
  EXPECT_EQ(read_text(program()), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});

  replaced = replace_running_binary(program(), "newer", "reinstall by hand");
  ASSERT_TRUE(replaced);
  replaced->keep();
  EXPECT_EQ(read_text(program()), "newer");
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});
}

TEST_F(ProgramFile, AFailedReplacementChangesNothing) {
  // There is no program to replace here. Its mode is read before anything is written, so the
  // failure leaves the directory empty. The hint passed by the caller appears in the message.
  const auto replaced = replace_running_binary(program(), "new", "reinstall by hand");
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().text(), StartsWith("cannot replace " + program().string() +
                                                  " (reinstall by hand): cannot read the mode of"));
  EXPECT_TRUE(names().empty());
}

TEST_F(ProgramFile, InstalledFileThatFailsItsCheckIsRolledBack) {
  write_file(program(), script_printing("velkor 1.0.0"));
  // The file is put in place first and then asked for its version. It answers 9.9.9 instead of
  // 1.2.3, so the previous program is restored and the error is returned.
  const auto refused = install_program_file(program(), script_printing("velkor 9.9.9"), "hint", "1.2.3");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("installed binary reports v9.9.9, expected v1.2.3"));
  EXPECT_EQ(read_text(program()), script_printing("velkor 1.0.0"));
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});

  // Installing again in the same directory shows that the rollback left nothing behind that would
  // hinder a later update.
  ASSERT_TRUE(install_program_file(program(), script_printing("velkor 1.2.3"), "hint", "1.2.3"));
  EXPECT_EQ(read_text(program()), script_printing("velkor 1.2.3"));
  EXPECT_EQ(names(), std::vector<std::string>{"velkor"});
}

}  // namespace
}  // namespace velkor::compute_core
