/*
 * Maps failure kinds to the error code and detail text a command answers with. For the commands'
 * own failures the kind decides both: the given text is put after a prefix, set inside a sentence,
 * passed on as it is, or ignored for a fixed sentence. Updater failures keep their text untouched,
 * and only the code is derived from the kind.
 */
#include "commands/command_errors.h"

#include <fmt/format.h>

namespace velkor::app {

using client_core::CommandError;
using client_core::ErrorCode;

CommandError command_error_from_command(CommandFailure failure, std::string_view text) {
  // There is no default label, so compilers that check enum switches can point out a kind added
  // without a case. The return after the switch covers values outside the enumerators.
  switch (failure) {
    case CommandFailure::kPolicyNotSaved:
      // A text of "disk full" gives "cannot persist local policy: disk full".
      return {ErrorCode::notSaved, fmt::format("cannot persist local policy: {}", text)};
    case CommandFailure::kPreferencesNotSaved:
      return {ErrorCode::notSaved, fmt::format("cannot persist app preferences: {}", text)};
    case CommandFailure::kNoPermissionPane:
      return {ErrorCode::unexpected, fmt::format("no OS permission pane {} exists on this platform", text)};
    case CommandFailure::kNotBillingPage:
      return {ErrorCode::unexpected, "not a Console billing page"};
    case CommandFailure::kOpenerFailed:
    case CommandFailure::kNoLogDir:
      return {ErrorCode::unexpected, std::string(text)};
    case CommandFailure::kSessionLive:
      return {ErrorCode::updateWaitsForSession, "a Session is live, so the restart was refused"};
    case CommandFailure::kNoUpdateOffer:
      return {ErrorCode::updateNotApplied, "no update has been found to install"};
  }
  return {ErrorCode::unexpected, std::string(text)};
}

namespace {

ErrorCode updater_failure_code(UpdaterFailureKind kind) {
  using K = UpdaterFailureKind;
  switch (kind) {
    case K::kNoEndpoint:
    case K::kVersionParse:
    case K::kManifestJson:
    case K::kNoValidRelease:
    case K::kUnsupportedArch:
    case K::kUnsupportedOs:
    case K::kUrlParse:
    case K::kPlatformMissing:
    case K::kFallbackPlatformsMissing:
    case K::kHeaderValue:
    case K::kHeaderName:
    case K::kInsecureEndpoint:
      return ErrorCode::unexpectedServerResponse;
    case K::kSystem:
    case K::kNoExtractPath:
    case K::kTempOnOtherMount:
    case K::kInstallAndRestoreFailed:
    case K::kBinaryMissing:
    case K::kNoTempDir:
    case K::kDebInstallFailed:
    case K::kPackageInstallFailed:
    case K::kUnknownPackageFormat:
      return ErrorCode::updateNotApplied;
    case K::kTransfer:
    case K::kDownloadStatus:
    case K::kRequestBuild:
      // These three kinds share one code, so only the text tells a failed transfer from a download
      // status or a request that could not be built.
      return ErrorCode::offline;
    case K::kSignatureMismatch:
    case K::kSignatureBase64:
    case K::kSignatureEncoding:
      // Only the three signature kinds get this code; the signed-version kinds answer `unexpected`
      // below.
      return ErrorCode::updateUnverified;
    case K::kAuthorisationRefused:
      return ErrorCode::updateNeedsPermission;
    case K::kArchiveUnreadable:
    case K::kDateFormat:
    case K::kSignedVersionMismatch:
    case K::kSignedVersionMissing:
    // Also the default kind of UpdaterFailure, so a failure whose kind was never set ends up as
    // `unexpected`.
    case K::kOther:
      return ErrorCode::unexpected;
  }
  return ErrorCode::unexpected;
}

}  // namespace

CommandError command_error_from_updater(UpdaterFailure failure) {
  // The failure is taken by value so its text can be moved into the detail without a copy.
  return {updater_failure_code(failure.kind), std::move(failure.text)};
}

}  // namespace velkor::app
