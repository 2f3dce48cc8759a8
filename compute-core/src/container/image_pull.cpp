/*
 * Follows an image pull through the engine's progress stream and helps to judge its outcome.
 * `feed` cuts arriving bytes into lines, one JSON message each, and hands them to `read_line`,
 * which updates the sets of layers, the byte counts and the digest, and puts a report in the
 * returned step when something changed. `finish` must be called after the last bytes to read a
 * line left without a newline. The first failure is final: later calls return empty steps. The
 * free functions sort pull errors into classes and match image references with repository digests.
 */
#include "container/image_pull.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"
#include "container/text_checks.h"

namespace velkor::compute_core::container {
namespace {

// The default public registry's two host prefixes, dropped from a reference's repository.
constexpr std::string_view kDefaultRegistryPrefix = "docker.io/";
constexpr std::string_view kDefaultIndexPrefix = "index.docker.io/";
constexpr std::string_view kLibraryPrefix = "library/";
constexpr std::string_view kDigestStatus = "Digest: ";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestHexDigits = 64;

// These words and those of the next two lists are searched in a lower-cased message, so an entry
// with a capital letter would never match.
constexpr std::array<std::string_view, 5> kRefusedWords = {"unauthorized", "authentication required",
                                                           "access denied", "denied:", "insufficient_scope"};
constexpr std::array<std::string_view, 4> kNotFoundWords = {"manifest unknown", "not found", "does not exist",
                                                            "no matching manifest"};
constexpr std::array<std::string_view, 13> kUnansweredWords = {"connection refused",
                                                               "dial tcp",
                                                               "no such host",
                                                               "timeout",
                                                               "context deadline exceeded",
                                                               "unexpected eof",
                                                               "connection reset",
                                                               "broken pipe",
                                                               "tls handshake",
                                                               "service unavailable",
                                                               "bad gateway",
                                                               "internal server error",
                                                               "error pulling image configuration"};

// Layer states that only make a layer known.
constexpr std::array<std::string_view, 5> kSeenStatuses = {
    "Pulling fs layer", "Waiting", "Verifying Checksum", "Download complete", "Extracting"};

// Finds substrings, not whole words: "timeout" also matches "i/o timeout".
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(
      words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into `text` and must not outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (is_json_space(text.front()) || text.front() == '\f' || text.front() == '\v')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (is_json_space(text.back()) || text.back() == '\f' || text.back() == '\v')) {
    text.remove_suffix(1);
  }
  return text;
}

// A member that must be a string when present.
std::expected<std::optional<std::string>, std::string> text_member(const nlohmann::json& object,
                                                                   std::string_view key) {
  // The outer error means the member has the wrong type, while an empty optional means there is no
  // text. Callers treat the first as a broken stream and the second as nothing to read.
  auto member = common::optional_field<std::string>(object, key);
  if (!member) return std::unexpected(member.error().text());
  return std::move(*member);
}

}  // namespace

std::string PullError::text() const {
  switch (kind) {
    case PullErrorClass::kRefused:
      return fmt::format("the registry refused the pull: {}", message);
    case PullErrorClass::kNotOnRegistry:
      return fmt::format("the image is not on the registry: {}", message);
    case PullErrorClass::kUnanswered:
      return fmt::format("the registry did not answer: {}", message);
    // Leaves the switch for the general text below, which also serves any value outside the
    // enumerators.
    case PullErrorClass::kFailed:
      break;
  }
  return fmt::format("pull failed: {}", message);
}

// The classes are tried in a fixed order, because one message can fit several. "pull access denied
// for x, repository does not exist" holds words of the first two lists and counts as refused. The
// error keeps the message in its original case.
PullError classify_pull_error(std::string_view message, std::optional<std::uint16_t> status) {
  const std::string lower = common::ascii_lower(message);
  const auto with = [&](PullErrorClass kind) { return PullError{kind, std::string(message)}; };
  std::string_view trimmed = lower;
  // Trailing whitespace, such as a final newline, would otherwise hide a closing "denied" from the
  // `ends_with` test.
  while (!trimmed.empty() && (trimmed.back() == ' ' || (trimmed.back() >= '\t' && trimmed.back() <= '\r'))) {
    trimmed.remove_suffix(1);
  }
  // "denied" counts only before a colon or a quote, at the very end, or as "access denied".
  // "permission denied while reading" is therefore not taken as a refusal by the registry.
  if (contains_any(lower, kRefusedWords) || lower.find("denied\"") != std::string::npos ||
      trimmed.ends_with("denied")) {
    return with(PullErrorClass::kRefused);
  }
  // Without a status the comparison is false and the wording alone decides. A 404 whose text
  // speaks of a refusal has already been classed as refused.
  if (status == 404 || contains_any(lower, kNotFoundWords)) return with(PullErrorClass::kNotOnRegistry);
  if (contains_any(lower, kUnansweredWords)) return with(PullErrorClass::kUnanswered);
  return with(PullErrorClass::kFailed);
}

// Reduces a reference to its repository, so that different spellings of one image compare equal:
// "docker.io/library/nginx:1.25", "library/nginx" and "nginx" all give "nginx". A digest has to be
// cut off before the call, since "nginx@sha256:..." would leave "nginx@sha256".
std::string normalize_image_ref(std::string_view reference) {
  const auto slash = reference.rfind('/');
  // The colon is looked for only after the last slash, so a registry's port is not taken for a
  // tag: "localhost:5000/app:1" gives "localhost:5000/app".
  const auto colon = reference.find(':', slash == std::string_view::npos ? 0 : slash + 1);
  std::string_view repository = reference.substr(0, colon);
  if (repository.starts_with(kDefaultRegistryPrefix)) {
    repository.remove_prefix(kDefaultRegistryPrefix.size());
  } else if (repository.starts_with(kDefaultIndexPrefix)) {
    repository.remove_prefix(kDefaultIndexPrefix.size());
  }
  // Dropped only when a single name follows: "library/nginx" becomes "nginx", but "library/a/b"
  // stays whole.
  if (repository.starts_with(kLibraryPrefix) &&
      repository.find('/', kLibraryPrefix.size()) == std::string_view::npos) {
    repository.remove_prefix(kLibraryPrefix.size());
  }
  return std::string(repository);
}

std::optional<std::string> repo_digest_for(std::string_view reference,
                                           std::span<const std::string> repo_digests) {
  // With no '@' in the reference, `find` gives `npos` and the whole text is used. The tag is
  // ignored in the match, so only the repository counts.
  const std::string wanted = normalize_image_ref(reference.substr(0, reference.find('@')));
  for (const std::string& entry : repo_digests) {
    const auto at = entry.find('@');
    if (at == std::string::npos) continue;
    // The first matching entry wins, and what follows its '@' is returned as it stands, without a
    // check of its form.
    if (normalize_image_ref(std::string_view(entry).substr(0, at)) == wanted) return entry.substr(at + 1);
  }
  return std::nullopt;
}

// The length must be exactly 71, 7 for the prefix and 64 digits, and upper-case digits do not
// pass.
bool is_image_digest(std::string_view text) {
  return text.size() == kDigestPrefix.size() + kDigestHexDigits && text.starts_with(kDigestPrefix) &&
         docker::is_lower_hex(text.substr(kDigestPrefix.size()), kDigestHexDigits);
}

// Pieces may break anywhere, even inside a message, and one call may complete several lines. The
// step can therefore hold several reports, and also a failure after the reports of the lines
// before it.
PullStreamReader::Step PullStreamReader::feed(std::string_view bytes) {
  Step step;
  if (failed_) return step;
  std::size_t start = 0;
  while (!failed_) {
    const auto newline = bytes.find('\n', start);
    const std::string_view piece =
        bytes.substr(start, newline == std::string_view::npos ? bytes.npos : newline - start);
    // Checked before anything is appended and for unfinished lines too, so `pending_` never grows
    // beyond the limit even if no newline ever comes.
    if (pending_.size() + piece.size() > kMaxPullMessageBytes) {
      failed_ = true;
      step.failure = PullError{PullErrorClass::kFailed, "a pull progress message is too large"};
      break;
    }
    // The rest of the input is an incomplete line, kept for the next `feed` or for `finish`. It is
    // empty when the input ended in a newline.
    if (newline == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    // With nothing left over, the line lies wholly within `bytes` and is read in place without a
    // copy.
    if (pending_.empty()) {
      read_line(piece, step);
    } else {
      pending_.append(piece);
      const std::string line = std::move(pending_);
      // A moved-from string has no specified content, so it is cleared before the next line is
      // gathered in it.
      pending_.clear();
      read_line(line, step);
    }
    start = newline + 1;
  }
  return step;
}

PullStreamReader::Step PullStreamReader::finish() {
  Step step;
  if (failed_) return step;
  const std::string line = std::move(pending_);
  pending_.clear();
  // When the stream ended in a newline the line is empty, and `read_line` ignores it.
  read_line(line, step);
  return step;
}

// Sums the latest counts of each layer that has reported a size: layers at 30 of 100 and 50 of 50
// give 80 of 150. The total can still grow while the pull runs, as further layers start to
// download.
StartProgress PullStreamReader::progress() const {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  for (const auto& [id, counts] : bytes_) {
    downloaded += counts.first;
    total += counts.second;
  }
  StartProgress progress;
  progress.stage = StartStage::kPulling;
  progress.layers_done = static_cast<std::uint32_t>(std::min<std::size_t>(done_.size(), UINT32_MAX));
  if (!seen_.empty())
    progress.layers = static_cast<std::uint32_t>(std::min<std::size_t>(seen_.size(), UINT32_MAX));
  progress.bytes = downloaded;
  // Left unset until a size is known, so that no total is not mistaken for a total of zero.
  if (total > 0) progress.total_bytes = total;
  return progress;
}

void PullStreamReader::read_line(std::string_view line, Step& step) {
  if (trim_ascii(line).empty()) return;
  const auto fail = [&](std::string message) {
    failed_ = true;
    step.failure = PullError{PullErrorClass::kFailed, std::move(message)};
  };
  auto parsed = common::parse_json_strict(line, kMaxPullMessageBytes);
  if (!parsed) return fail("unreadable pull progress: " + parsed.error().to_string());
  const nlohmann::json& message = *parsed;
  if (!message.is_object()) return fail("unreadable pull progress: not an object");

  // Looked at before the status, so an error ends the pull whatever else the message holds. A null
  // detail, or one without a message text, is passed over.
  if (const auto detail = message.find("errorDetail"); detail != message.end() && !detail->is_null()) {
    if (!detail->is_object()) return fail("unreadable pull progress: `errorDetail` is not a map");
    auto text = text_member(*detail, "message");
    if (!text) return fail("unreadable pull progress: " + text.error());
    if (*text) {
      failed_ = true;
      // An error inside the stream comes without an HTTP status of its own, so only its wording is
      // classified.
      step.failure = classify_pull_error(**text, std::nullopt);
      return;
    }
  }

  auto status = text_member(message, "status");
  if (!status) return fail("unreadable pull progress: " + status.error());
  if (!*status) return;
  const std::string& text = **status;
  if (text.starts_with(kDigestStatus)) {
    const std::string_view value = trim_ascii(std::string_view(text).substr(kDigestStatus.size()));
    // A value of another form is ignored without failing the pull, and a later valid one replaces
    // an earlier one.
    if (is_image_digest(value)) digest_ = std::string(value);
  }

  auto id_member = text_member(message, "id");
  if (!id_member) return fail("unreadable pull progress: " + id_member.error());
  if (!*id_member) return;
  const std::string& id = **id_member;

  // Set only when the known state really changes, so a repeated status for a layer yields no new
  // report. A status not handled below adds nothing either: in "Pulling from library/nginx" the id
  // is the tag, which must not be counted as a layer.
  bool changed = false;
  if (std::ranges::find(kSeenStatuses, text) != kSeenStatuses.end()) {
    changed = seen_.insert(id).second;
  } else if (text == "Downloading") {
    seen_.insert(id);
    const auto detail = message.find("progressDetail");
    if (detail != message.end() && detail->is_object()) {
      auto current = common::optional_field<std::int64_t>(*detail, "current");
      auto total = common::optional_field<std::int64_t>(*detail, "total");
      if (!current || !total)
        return fail("unreadable pull progress: " +
                    (!current ? current.error().text() : total.error().text()));
      // Counts are used only with both numbers present, a current that is not negative and a total
      // above zero. This also makes the casts to unsigned below exact.
      if (*current && *total && **current >= 0 && **total > 0) {
        const auto whole = static_cast<std::uint64_t>(**total);
        // Capped at the total, so no layer counts for more than its size: 120 of 100 is stored as
        // 100 of 100.
        const std::pair counts{std::min(static_cast<std::uint64_t>(**current), whole), whole};
        // Adds the layer's first counts or finds the stored ones. Newer counts replace the old
        // even when lower, so the reported bytes can go down.
        const auto [slot, inserted] = bytes_.try_emplace(id, counts);
        if (inserted || slot->second != counts) {
          slot->second = counts;
          changed = true;
        }
      }
    }
  } else if (text == "Pull complete" || text == "Already exists") {
    // A layer the host already has can reach this point with no earlier status. Adding it to
    // `seen_` as well keeps `done_` a subset of it, so `layers_done` never exceeds `layers`.
    seen_.insert(id);
    changed = done_.insert(id).second;
  }
  // Taken after the updates above, so the report includes this line; one line yields at most one
  // report.
  if (changed) step.reports.push_back(progress());
}

}  // namespace velkor::compute_core::container
