/*
 * Builds the updater's failure values, each a kind paired with the sentence to show. failure looks
 * the kind up in a table of fixed sentences and falls back to the caller's text, while the other
 * builders set their kind directly and format values into the sentence. download_status draws on
 * the HTTP phrase table through reason_phrase. The tables are constant, so the functions depend on
 * nothing but their arguments.
 */
#include "updater/update_failure.h"

#include <utility>

#include <fmt/format.h>

namespace velkor::app::updater {

namespace {

using K = UpdaterFailureKind;

// The views point at string literals, which live as long as the program, so the tables own no
// memory.
struct FixedSentence {
  K kind;
  std::string_view text;
};

// The kinds whose description is one sentence of their own rather than a library's text.
constexpr FixedSentence kFixedSentences[] = {
    {K::kNoEndpoint, "Updater does not have any endpoints set."},
    {K::kNoValidRelease, "Could not fetch a valid release JSON from the remote"},
    {K::kUnsupportedArch,
     "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`."},
    {K::kUnsupportedOs, "Unsupported OS, expected one of `linux`, `darwin` or `windows`."},
    {K::kNoExtractPath, "Failed to determine updater package extract path."},
    {K::kTempOnOtherMount, "temp directory is not on the same mount point as the app"},
    {K::kBinaryMissing, "binary for the current target not found in the archive"},
    {K::kNoTempDir, "failed to create temporary directory"},
    {K::kAuthorisationRefused, "Authentication failed or was cancelled"},
    {K::kDebInstallFailed, "Failed to install .deb package"},
    {K::kPackageInstallFailed, "Failed to install package"},
    {K::kUnknownPackageFormat, "invalid updater binary format"},
    {K::kHeaderValue, "failed to parse header value"},
    {K::kHeaderName, "invalid HTTP header name"},
    {K::kDateFormat, "Failed to format date"},
    {K::kInsecureEndpoint, "The configured updater endpoint must use a secure protocol like `https`."},
    {K::kSignedVersionMissing,
     "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
     "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
};

struct Reason {
  std::uint16_t status;
  std::string_view phrase;
};

// A status may be left out: reason_phrase then gives an empty view and download_status shows the
// bare number.
constexpr Reason kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Payload Too Large"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

}  // namespace

// A fixed sentence wins over `text`, which is then dropped without notice. For kNoEndpoint a
// caller's detail would be lost, while kTransfer has no row and keeps it. Giving a kind a row here
// therefore silences the details its callers pass.
UpdaterFailure failure(UpdaterFailureKind kind, std::string text) {
  for (const auto& fixed : kFixedSentences) {
    if (fixed.kind == kind) return {kind, std::string(fixed.text)};
  }
  return {kind, std::move(text)};
}

UpdaterFailure platform_missing(std::string_view target) {
  return {K::kPlatformMissing,
          fmt::format("the platform `{}` was not found in the response `platforms` object", target)};
}

// 404 gives "404 Not Found" and 418, which has no row, gives just "418". The backticks belong to
// the sentence.
UpdaterFailure download_status(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  const std::string shown = phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
  return {K::kDownloadStatus, fmt::format("`Download request failed with status: {}`", shown)};
}

UpdaterFailure install_and_restore_failed(std::string_view left_at) {
  return {K::kInstallAndRestoreFailed,
          fmt::format("failed to install the update and to restore the previous app, which was left at {}",
                      left_at)};
}

// Both arguments have the same type, so swapping them compiles but reverses the meaning: the
// signed version comes first, the announced one second.
UpdaterFailure signed_version_mismatch(std::string_view signed_version, std::string_view announced) {
  return {K::kSignedVersionMismatch,
          fmt::format("The update was signed for version {} but the update endpoint announced version {}. "
                      "The endpoint response may have been tampered with to force installing a different "
                      "release.",
                      signed_version, announced)};
}

std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& reason : kReasons) {
    if (reason.status == status) return reason.phrase;
  }
  // The scan found no row; callers test for the empty view.
  return {};
}

}  // namespace velkor::app::updater
