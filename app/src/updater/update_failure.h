#pragma once

// The updater's failures with their own sentences: the kinds whose text is fixed or formatted here,
// so that every place that fails the same way says it the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_errors.h"

namespace velkor::app::updater {

// The failure of `kind` with its fixed sentence ("Updater does not have any endpoints set.", ...);
// kinds without one get `text`.
UpdaterFailure failure(UpdaterFailureKind kind, std::string text = {});

// "the platform `{target}` was not found in the response `platforms` object"
UpdaterFailure platform_missing(std::string_view target);
// "`Download request failed with status: 404 Not Found`"
UpdaterFailure download_status(std::uint16_t status);
// "failed to install the update and to restore the previous app, which was left at {path}"
UpdaterFailure install_and_restore_failed(std::string_view left_at);
// "The update was signed for version {signed} but the update endpoint announced version {announced}. ..."
UpdaterFailure signed_version_mismatch(std::string_view signed_version, std::string_view announced);

// The standard reason phrase of an HTTP status ("Not Found"); empty for a status without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace velkor::app::updater
