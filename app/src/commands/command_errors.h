#pragma once

// The command errors of the commands' own failures and of the application updater: each kind has one
// code, whatever its text.

#include <string>
#include <string_view>

#include "client_core/command_error.h"

namespace velkor::app {

// The commands' own failures.
enum class CommandFailure {
  kPolicyNotSaved,       // writing the local policy failed: the write error's text
  kPreferencesNotSaved,  // writing the app preferences failed: the write error's text
  kNoPermissionPane,     // always, for `open_permission_settings`: the pane's name
  kNotBillingPage,       // `open_plans` with any other address
  kOpenerFailed,         // the system did not open the address or folder: the opener's text
  kNoLogDir,             // the log folder is unknown: the path resolver's text
  kSessionLive,          // `install_update` while a session is live
  kNoUpdateOffer,        // `install_update` without an offer
};

// `text` fills the detail where the kind carries one (see above); the others have fixed details.
client_core::CommandError command_error_from_command(CommandFailure failure, std::string_view text = {});

// The kinds of failure of the application updater, each carrying its own text.
enum class UpdaterFailureKind {
  kNoEndpoint,
  kSystem,
  kVersionParse,
  kManifestJson,
  kNoValidRelease,
  kUnsupportedArch,
  kUnsupportedOs,
  kNoExtractPath,
  kUrlParse,
  kTransfer,
  kPlatformMissing,
  kFallbackPlatformsMissing,
  kDownloadStatus,
  kSignatureMismatch,
  kSignatureBase64,
  kSignatureEncoding,
  kArchiveUnreadable,
  kTempOnOtherMount,
  kInstallAndRestoreFailed,
  kBinaryMissing,
  kNoTempDir,
  kAuthorisationRefused,
  kDebInstallFailed,
  kPackageInstallFailed,
  kUnknownPackageFormat,
  kRequestBuild,
  kHeaderValue,
  kHeaderName,
  kDateFormat,
  kInsecureEndpoint,
  kSignedVersionMismatch,
  kSignedVersionMissing,
  kOther,
};

struct UpdaterFailure {
  UpdaterFailureKind kind = UpdaterFailureKind::kOther;
  std::string text;
};

// The updater's text as the detail, the code from the kind.
client_core::CommandError command_error_from_updater(UpdaterFailure failure);

}  // namespace velkor::app
