/*
 * Pins how failures become the CommandError a command returns, with one table for the commands'
 * own failures and one for the updater's. Each row is converted and compared whole, code and
 * detail together, so a change to either shows up as a failing row. The first test also checks the
 * JSON form of an error whose detail is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_errors.h"

namespace velkor::app::test {
namespace {

using client_core::CommandError;
using client_core::ErrorCode;

// The rows cover three treatments of the text: put into a sentence ("cannot persist local policy:
// " and the cause), replaced by a fixed sentence when empty text is given, or passed on unchanged
// as for kOpenerFailed.
TEST(CommandErrorTables, TheCommandsOwnFailuresHaveFixedCodesAndDetails) {
  struct Case {
    CommandFailure failure;
    const char* text;
    CommandError expected;
  };
  const Case cases[] = {
      {CommandFailure::kPolicyNotSaved,
       "Permission denied",
       {ErrorCode::notSaved, "cannot persist local policy: Permission denied"}},
      {CommandFailure::kPreferencesNotSaved,
       "No space left on device",
       {ErrorCode::notSaved, "cannot persist app preferences: No space left on device"}},
      {CommandFailure::kNoPermissionPane,
       "ScreenRecording",
       {ErrorCode::unexpected, "no OS permission pane ScreenRecording exists on this platform"}},
      {CommandFailure::kNotBillingPage, "", {ErrorCode::unexpected, "not a Console billing page"}},
      {CommandFailure::kOpenerFailed,
       "xdg-open could not be started",
       {ErrorCode::unexpected, "xdg-open could not be started"}},
      {CommandFailure::kNoLogDir, "no home directory", {ErrorCode::unexpected, "no home directory"}},
      {CommandFailure::kSessionLive,
       "",
       {ErrorCode::updateWaitsForSession, "a Session is live, so the restart was refused"}},
      {CommandFailure::kNoUpdateOffer,
       "",
       {ErrorCode::updateNotApplied, "no update has been found to install"}},
      // An empty text still travels as a detail.
      {CommandFailure::kOpenerFailed, "", {ErrorCode::unexpected, ""}},
  };
  for (const auto& c : cases) {
    // Names the row by its expected detail, as the loop alone would not tell which one failed.
    SCOPED_TRACE(c.expected.detail);
    EXPECT_EQ(command_error_from_command(c.failure, c.text), c.expected);
  }
  // Equal structs do not show what is sent, so the serialised form is compared too: an empty
  // detail must stay as "" and not be left out.
  const auto wire =
      client_core::command_error_to_value(command_error_from_command(CommandFailure::kOpenerFailed, ""));
  EXPECT_EQ(wire.dump(), R"({"code":"unexpected","detail":""})");
}

TEST(CommandErrorTables, UpdaterFailuresTakeTheirCodeFromTheKindAlone) {
  using K = UpdaterFailureKind;
  // Holds no expected detail, because the detail must equal whatever text went in.
  struct Case {
    K kind;
    ErrorCode code;
  };
  // The codes do not follow from how alike the names sound: kSignatureMismatch gives
  // updateUnverified, but kSignedVersionMismatch gives unexpected. A kind missing from this table
  // is not tested, so a new one needs its own row.
  const Case cases[] = {
      {K::kNoEndpoint, ErrorCode::unexpectedServerResponse},
      {K::kSystem, ErrorCode::updateNotApplied},
      {K::kVersionParse, ErrorCode::unexpectedServerResponse},
      {K::kManifestJson, ErrorCode::unexpectedServerResponse},
      {K::kNoValidRelease, ErrorCode::unexpectedServerResponse},
      {K::kUnsupportedArch, ErrorCode::unexpectedServerResponse},
      {K::kUnsupportedOs, ErrorCode::unexpectedServerResponse},
      {K::kNoExtractPath, ErrorCode::updateNotApplied},
      {K::kUrlParse, ErrorCode::unexpectedServerResponse},
      {K::kTransfer, ErrorCode::offline},
      {K::kPlatformMissing, ErrorCode::unexpectedServerResponse},
      {K::kFallbackPlatformsMissing, ErrorCode::unexpectedServerResponse},
      {K::kDownloadStatus, ErrorCode::offline},
      {K::kSignatureMismatch, ErrorCode::updateUnverified},
      {K::kSignatureBase64, ErrorCode::updateUnverified},
      {K::kSignatureEncoding, ErrorCode::updateUnverified},
      {K::kArchiveUnreadable, ErrorCode::unexpected},
      {K::kTempOnOtherMount, ErrorCode::updateNotApplied},
      {K::kInstallAndRestoreFailed, ErrorCode::updateNotApplied},
      {K::kBinaryMissing, ErrorCode::updateNotApplied},
      {K::kNoTempDir, ErrorCode::updateNotApplied},
      {K::kAuthorisationRefused, ErrorCode::updateNeedsPermission},
      {K::kDebInstallFailed, ErrorCode::updateNotApplied},
      {K::kPackageInstallFailed, ErrorCode::updateNotApplied},
      {K::kUnknownPackageFormat, ErrorCode::updateNotApplied},
      {K::kRequestBuild, ErrorCode::offline},
      {K::kHeaderValue, ErrorCode::unexpectedServerResponse},
      {K::kHeaderName, ErrorCode::unexpectedServerResponse},
      {K::kDateFormat, ErrorCode::unexpected},
      {K::kInsecureEndpoint, ErrorCode::unexpectedServerResponse},
      {K::kSignedVersionMismatch, ErrorCode::unexpected},
      {K::kSignedVersionMissing, ErrorCode::unexpected},
      {K::kOther, ErrorCode::unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The number makes the text differ from row to row, so a conversion that returned one constant
    // detail would fail.
    const std::string text = "the updater's own words " + std::to_string(static_cast<int>(c.kind));
    // The failure is built directly and not through failure(), which would replace the text of
    // kinds such as kNoEndpoint with their fixed sentence and hide whether the conversion keeps
    // it.
    EXPECT_EQ(command_error_from_updater({c.kind, text}), (CommandError{c.code, text}));
  }
}

}  // namespace
}  // namespace velkor::app::test
