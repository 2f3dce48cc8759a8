/*
 * Builds the release server's URL for a target, reads a manifest into an UpdateOffer, and decides
 * whether one version is newer than another. read_update_manifest accepts two layouts: a platforms
 * object with an entry per target, or a flat document with the download fields at the top. Reading
 * stops at the first problem and returns it as an UpdaterFailure, so a caller never receives a
 * half-filled offer.
 */
#include "updater/release_manifest.h"

#include <sys/utsname.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "client_core/update/release_version.h"
#include "common/json.h"
#include "common/url.h"
#include "updater/update_failure.h"

namespace velkor::app::updater {

namespace {

using K = UpdaterFailureKind;

UpdaterFailure manifest_failure(std::string text) {
  return {K::kManifestJson, std::move(text)};
}

// A leading v is dropped, so "v1.2.3" reads as 1.2.3; the error quotes the text as it was given.
std::expected<client_core::SemanticVersion, UpdaterFailure> read_version(std::string_view text) {
  auto version = client_core::parse_semantic_version(client_core::without_leading_v(text));
  if (!version)
    return std::unexpected(failure(K::kVersionParse, fmt::format("`{}` is not a semantic version", text)));
  return std::move(*version);
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. from must not be empty, or the loop keeps finding matches.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `url` and `signature` of an entry or of a flat document.
std::expected<void, UpdaterFailure> read_download(const nlohmann::json& object, UpdateOffer& offer) {
  auto url = common::required_field<std::string>(object, "url");
  if (!url) return std::unexpected(manifest_failure(url.error().text()));
  auto signature = common::required_field<std::string>(object, "signature");
  if (!signature) return std::unexpected(manifest_failure(signature.error().text()));
  if (!common::parse_url(*url))
    return std::unexpected(failure(K::kUrlParse, fmt::format("invalid download URL `{}`", *url)));
  // offer is written only after all three checks, so a failure here leaves it untouched.
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return {};
}

}  // namespace

std::string release_target(std::string_view machine) {
  return fmt::format("linux-{}", machine);
}

// names.machine is the kernel's hardware name, such as aarch64, giving "linux-aarch64"; a failed
// uname falls back to "linux-x86_64".
std::string this_release_target() {
  utsname names{};
  if (uname(&names) != 0) return release_target("x86_64");
  return release_target(names.machine);
}

std::string release_url(std::string_view endpoint, std::string_view target) {
  std::string url = replace_all(std::string(endpoint), "{{target}}", target);
  // An endpoint that went through URL encoding carries the braces as %7B and %7D, in either letter
  // case; a mix of cases within one placeholder is not matched.
  for (std::string_view encoded : {"%7B%7Btarget%7D%7D", "%7b%7btarget%7d%7d"})
    url = replace_all(std::move(url), encoded, target);
  return url;
}

std::expected<UpdateOffer, UpdaterFailure> read_update_manifest(std::string_view body,
                                                                std::string_view target) {
  auto json = common::parse_json_strict(body, kMaxManifestBytes);
  if (!json) return std::unexpected(manifest_failure(json.error().to_string()));
  if (auto object = common::expect_json_object(*json); !object)
    return std::unexpected(manifest_failure(object.error().text()));

  UpdateOffer offer;
  auto version_text = common::required_field<std::string>(*json, "version");
  if (!version_text) return std::unexpected(manifest_failure(version_text.error().text()));
  if (auto version = read_version(*version_text); !version)
    return std::unexpected(std::move(version.error()));
  offer.version = std::string(client_core::without_leading_v(*version_text));
  auto notes = common::optional_field<std::string>(*json, "notes");
  if (!notes) return std::unexpected(manifest_failure(notes.error().text()));
  offer.notes = std::move(*notes);
  // A pub_date of the wrong type rejects the manifest, though its value is not kept.
  if (auto date = common::optional_field<std::string>(*json, "pub_date"); !date)
    return std::unexpected(manifest_failure(date.error().text()));

  const auto platforms = json->find("platforms");
  // When platforms is present it decides alone: url and signature at the top level are then
  // ignored.
  if (platforms == json->end()) {
    if (auto read = read_download(*json, offer); !read) return std::unexpected(std::move(read.error()));
    return offer;
  }
  if (auto object = common::expect_json_object(*platforms); !object)
    return std::unexpected(manifest_failure(object.error().text()));
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return std::unexpected(platform_missing(target));
  if (auto object = common::expect_json_object(*entry); !object)
    return std::unexpected(manifest_failure(object.error().text()));
  if (auto read = read_download(*entry, offer); !read) return std::unexpected(std::move(read.error()));
  return offer;
}

std::expected<bool, UpdaterFailure> is_newer_release(std::string_view release, std::string_view running) {
  auto offered = read_version(release);
  if (!offered) return std::unexpected(std::move(offered.error()));
  auto current = read_version(running);
  if (!current) return std::unexpected(std::move(current.error()));
  return client_core::precedence(*offered, *current) > 0;
}

}  // namespace velkor::app::updater
