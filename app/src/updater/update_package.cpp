/*
 * Checks a downloaded package against its signature and extracts the new build from it, all in
 * memory. verify_package decodes the key and the signature, verifies the bytes, and then holds the
 * signed version against the announced one. build_from_package picks its path by the leading
 * bytes: an ELF file is the build itself, a zip archive is searched for one named entry. The two
 * do not call each other, so build_from_package has no knowledge of whether a package was
 * verified; the caller must keep that order.
 */
#include "updater/update_package.h"

#include <zip.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "client_core/update/release_version.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "updater/update_failure.h"

namespace velkor::app::updater {

namespace {

using K = UpdaterFailureKind;

// Two literals, because a hex escape takes in as many hex digits as follow: joined, the E of "ELF"
// would be read as part of the escape.
constexpr std::string_view kElfMagic =
    "\x7F"
    "ELF";
constexpr std::string_view kZipMagic = "PK\x03\x04";
// An archive without entries starts with its end record instead of a file header. It still counts
// as an archive, not as an unknown format.
constexpr std::string_view kEmptyZipMagic = "PK\x05\x06";
constexpr std::string_view kSignedVersionPrefix = "version:";

// The minisign file text a base64 field carries; `what` names the field in the sentence.
std::expected<std::string, UpdaterFailure> decode_document(std::string_view base64, std::string_view what) {
  auto bytes = common::decode_base64(base64);
  if (!bytes) {
    return std::unexpected(failure(K::kSignatureBase64, fmt::format("invalid base64 in the {}: {}", what,
                                                                    common::to_string(bytes.error()))));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(
        failure(K::kSignatureEncoding, fmt::format("the {} could not be decoded as text; it must be the "
                                                   "base64 encoding of the whole minisign {} file",
                                                   what, what)));
  }
  return text;
}

// Errors from parsing the key, parsing the signature and verifying share this kind; only the text
// tells them apart.
UpdaterFailure minisign_failure(const common::minisign::MinisignError& error) {
  return failure(K::kSignatureMismatch, error.text());
}

// The signed-version rule: a trusted comment entry "version:X" must name the announced version.
std::expected<void, UpdaterFailure> check_signed_version(std::string_view trusted_comment,
                                                         std::string_view version) {
  // For "timestamp:1\tversion:v1.2.0" the first entry ends at the tab at 11 and is skipped. The
  // second runs from 12 to the end at 26 and is compared as 1.2.0, then start becomes 27 and the
  // loop ends. A comment without a version entry passes, and with several each must match.
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    // Without a further tab, find returns npos, which min turns into the end of the comment.
    const std::size_t end = std::min(trusted_comment.find('\t', start), trusted_comment.size());
    const std::string_view entry = trusted_comment.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with(kSignedVersionPrefix)) continue;
    const std::string_view signed_text =
        client_core::without_leading_v(entry.substr(kSignedVersionPrefix.size()));
    const auto signed_version = client_core::parse_semantic_version(signed_text);
    const auto announced = client_core::parse_semantic_version(client_core::without_leading_v(version));
    // Parsed versions are compared, not their text, so "v1.2.0" matches "1.2.0". A version that
    // does not parse on either side counts as a mismatch.
    if (!signed_version || !announced || *signed_version != *announced)
      return std::unexpected(signed_version_mismatch(signed_text, version));
  }
  return {};
}

// Discarding closes the archive without writing anything back, and also releases the source it was
// opened from.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The message belongs to `error` and is copied into the failure, so this must run before
// zip_error_fini.
UpdaterFailure archive_failure(zip_error_t* error) {
  return failure(K::kArchiveUnreadable, zip_error_strerror(error));
}

std::expected<std::string, UpdaterFailure> build_from_archive(std::string_view package,
                                                              std::size_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `package`, which must stay
  // alive until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) {
    auto failed = archive_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failed));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // Opening takes over the source only on success; after a failure it is still ours to free.
    zip_source_free(source);
    auto failed = archive_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failed));
  }
  zip_error_fini(&error);

  // The copy supplies the terminating NUL. With no flags the whole entry name must match,
  // including case, so "bin/velkor-desktop" is not found.
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kBuildFileName).c_str(), 0);
  if (index < 0) return std::unexpected(failure(K::kBinaryMissing));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
    return std::unexpected(archive_failure(zip_get_error(archive.get())));
  // Tested before the buffer is allocated, so an archive's stated size cannot claim more than
  // `max_bytes`. An entry of exactly `max_bytes` is accepted.
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > max_bytes) {
    return std::unexpected(
        failure(K::kArchiveUnreadable, fmt::format("the archived build is larger than {} bytes", max_bytes)));
  }
  // Declared after `archive` so that it is destroyed first: the entry must be closed before its
  // archive.
  std::unique_ptr<zip_file_t, EntryCloser> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::unexpected(archive_failure(zip_get_error(archive.get())));
  std::string build(static_cast<std::size_t>(stat.size), '\0');
  std::size_t filled = 0;
  // One read may deliver less than asked for, so reading goes on until the stated size is filled.
  // A read of 0 means the data ended early, which the check after the loop reports.
  while (filled < build.size()) {
    const zip_int64_t read = zip_fread(entry.get(), build.data() + filled, build.size() - filled);
    if (read < 0) return std::unexpected(archive_failure(zip_file_get_error(entry.get())));
    if (read == 0) break;
    filled += static_cast<std::size_t>(read);
  }
  if (filled != build.size())
    return std::unexpected(failure(K::kArchiveUnreadable, "the archived build ends early"));
  return build;
}

}  // namespace

std::expected<common::minisign::PublicKey, UpdaterFailure> read_public_key(std::string_view base64) {
  auto document = decode_document(base64, "public key");
  if (!document) return std::unexpected(std::move(document.error()));
  auto key = common::minisign::parse_public_key(*document);
  if (!key) return std::unexpected(minisign_failure(key.error()));
  return *key;
}

std::expected<void, UpdaterFailure> verify_package(std::string_view package, std::string_view signature,
                                                   std::string_view public_key, std::string_view version) {
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto document = decode_document(signature, "signature");
  if (!document) return std::unexpected(std::move(document.error()));
  auto parsed = common::minisign::parse_signature(*document);
  if (!parsed) return std::unexpected(minisign_failure(parsed.error()));
  if (auto verified = common::minisign::verify(*key, *parsed, common::as_bytes(package)); !verified)
    return std::unexpected(minisign_failure(verified.error()));
  // Comes last, so the version in the trusted comment counts only once the signature has been
  // accepted.
  return check_signed_version(parsed->trusted_comment, version);
}

// A package shorter than four bytes matches none of the prefixes and is unknown.
PackageKind package_kind(std::string_view package) {
  if (package.starts_with(kElfMagic)) return PackageKind::kExecutable;
  if (package.starts_with(kZipMagic) || package.starts_with(kEmptyZipMagic)) return PackageKind::kArchive;
  return PackageKind::kUnknown;
}

std::expected<std::string, UpdaterFailure> build_from_package(std::string_view package,
                                                              std::size_t max_bytes) {
  switch (package_kind(package)) {
    case PackageKind::kExecutable:
      // `max_bytes` bounds only what is unpacked; an executable is copied whole.
      return std::string(package);
    case PackageKind::kArchive:
      return build_from_archive(package, max_bytes);
    case PackageKind::kUnknown:
      break;
  }
  return std::unexpected(failure(K::kUnknownPackageFormat));
}

}  // namespace velkor::app::updater
