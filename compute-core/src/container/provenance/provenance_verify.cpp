/*
 * Binds a container to the image it was created for by means of a keyed tag stored in its labels,
 * and checks that binding later. Creation and verification build the same message from name,
 * expected image and pulled digest, so a change to one of them makes the tag fail. Containers
 * without a tag are judged by creation time against the key's, which is why engine timestamps are
 * parsed here. The image check runs on top of the verdict and compares the image only once the
 * labels have verified.
 */
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/text.h"
#include "compute_core/container/provenance.h"
#include "container/text_checks.h"

namespace velkor::compute_core::docker {
namespace {

constexpr std::string_view kMessageDomain = "velkor.provenance.v1";
constexpr std::string_view kMarkPrefix = "v1:";

// Compares without leaving how much matched in the time taken.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  // Differences are gathered over the full length instead of stopping at the first one. Only the
  // size check returns early, and it tells nothing about the content.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<common::Sha256Digest> provenance_tag(const ProvenanceKey& key, std::string_view name,
                                                   std::string_view expected_image,
                                                   std::string_view pulled_digest) {
  const std::string message = provenance_message(name, expected_image, pulled_digest);
  auto tag = common::hmac_sha256(key.key, common::as_bytes(message));
  if (!tag) return std::nullopt;
  return *tag;
}

const std::string* label(const InspectedContainer& container, std::string_view key) {
  if (!container.labels) return nullptr;
  const auto found = container.labels->find(std::string(key));
  return found == container.labels->end() ? nullptr : &found->second;
}

bool parse_digits(std::string_view text, std::size_t count, int& out) {
  // Makes short text a plain refusal; text after the first `count` characters is left for the
  // caller to check.
  if (text.size() < count) return false;
  const auto value = common::parse_decimal<unsigned>(text.substr(0, count));
  if (!value) return false;
  out = static_cast<int>(*value);
  return true;
}

}  // namespace

std::string provenance_message(std::string_view name, std::string_view expected_image,
                               std::string_view pulled_digest) {
  std::string message;
  message.reserve(kMessageDomain.size() + name.size() + expected_image.size() + pulled_digest.size() + 3);
  // The zero bytes keep field borders visible: without them "ab" + "c" and "a" + "bc" would give
  // the same message. They are the 3 in the reservation. Changing the order, the separators or the
  // domain invalidates labels already written.
  message.append(kMessageDomain).push_back('\0');
  message.append(name).push_back('\0');
  message.append(expected_image).push_back('\0');
  message.append(pulled_digest);
  return message;
}

std::string provenance_label_value(const ProvenanceKey& key, std::string_view name,
                                   std::string_view expected_image, std::string_view pulled_digest) {
  const auto tag = provenance_tag(key, name, expected_image, pulled_digest);
  // HMAC over a 32-byte key fails only when the crypto library itself is broken; such a label
  // verifies under no key, so the container is refused later rather than trusted.
  if (!tag) return std::string(kMarkPrefix);
  return std::string(kMarkPrefix) + to_lower_hex(*tag);
}

std::optional<std::int64_t> parse_engine_timestamp(std::string_view text) {
  const auto time = parse_engine_time(text);
  if (!time) return std::nullopt;
  return time->seconds;
}

std::optional<EngineTime> parse_engine_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The fixed part takes 19 characters and a zone needs at least one more. Testing the length
  // first also keeps the indexes and substr calls that follow within the text.
  if (text.size() < 20 || !parse_digits(text, 4, year) || text[4] != '-' ||
      !parse_digits(text.substr(5), 2, month) || text[7] != '-' || !parse_digits(text.substr(8), 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !parse_digits(text.substr(11), 2, hour) || text[13] != ':' ||
      !parse_digits(text.substr(14), 2, minute) || text[16] != ':' ||
      !parse_digits(text.substr(17), 2, second)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  std::uint32_t nanoseconds = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      // Digits past the ninth are below a nanosecond and dropped.
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000. With nine or more digits the loop does not run.
    for (std::size_t scale = digits; scale < 9; ++scale) nanoseconds *= 10;
    rest.remove_prefix(digits);
  }
  int offset_seconds = 0;
  // Zulu time needs no work, as the offset is already 0.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int offset_hours = 0, offset_minutes = 0;
    if (!parse_digits(rest.substr(1), 2, offset_hours) || !parse_digits(rest.substr(4), 2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together, so "-01:30" gives -5400.
    offset_seconds = (offset_hours * 60 + offset_minutes) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The calendar check refuses days such as February 30. Second 60 is let through for leap seconds
  // and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time minus its offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  return EngineTime{
      static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds,
      nanoseconds};
}

ProvenanceVerdict verify_provenance(const ProvenanceKeyHolder& holder, const InspectedContainer& container) {
  // Without a usable key nothing can be checked, so both cases refuse before any label is read.
  if (!holder) return ProvenanceRefused{"this Compute's provenance key is not loaded"};
  if (const auto* unavailable = std::get_if<ProvenanceKeyUnavailable>(&*holder)) {
    return ProvenanceRefused{unavailable->why};
  }
  const ProvenanceKey& key = std::get<ProvenanceKeyLoaded>(*holder).key;

  // The engine reports names with a leading slash, which is removed so that "/desk" is checked as
  // "desk". A missing name becomes the empty string.
  std::string_view name = container.name ? std::string_view(*container.name) : std::string_view();
  while (name.starts_with('/')) name.remove_prefix(1);

  const std::string* mark = label(container, kProvenanceLabel);
  if (mark == nullptr) {
    const auto created = container.created ? parse_engine_timestamp(*container.created) : std::nullopt;
    // Whole seconds are compared and a tie is refused, so a container made later within the key's
    // own second does not pass as older. A missing or unreadable time is refused too.
    if (created && *created < key.created_at) return ProvenancePredatesKey{};
    return ProvenanceRefused{
        "it carries no provenance and was not created before this Compute bound its containers"};
  }
  const std::string* expected_image = label(container, kExpectedImageLabel);
  if (expected_image == nullptr) return ProvenanceRefused{"its provenance names no image"};
  const std::string* digest_label = label(container, kPulledDigestLabel);
  // A missing digest label and an empty one give the same message, and both leave the verified
  // result without a digest.
  const std::string pulled_digest = digest_label ? *digest_label : std::string();

  bool verifies = false;
  // A bare "v1:", as provenance_label_value writes when no tag could be made, stops here.
  if (mark->size() > kMarkPrefix.size() && mark->starts_with(kMarkPrefix)) {
    const auto given = decode_hex(std::string_view(*mark).substr(kMarkPrefix.size()));
    // The tag is computed from the container's present name and labels, so a set of labels copied
    // to a container of another name does not verify.
    const auto expected = provenance_tag(key, name, *expected_image, pulled_digest);
    verifies = given && expected && equal_in_constant_time(*given, *expected);
  }
  if (!verifies) return ProvenanceRefused{"its provenance does not verify under this Compute's key"};
  ProvenanceVerified verified{*expected_image, std::nullopt};
  if (!pulled_digest.empty()) verified.pulled_digest = pulled_digest;
  return verified;
}

ImageCheck check_expected_image(const ProvenanceKeyHolder& holder, const InspectedContainer& container) {
  ProvenanceVerdict verdict = verify_provenance(holder, container);
  // There is no signed image to compare with for these older containers, so they are accepted as
  // they are.
  if (std::holds_alternative<ProvenancePredatesKey>(verdict)) return ImageAccepted{};
  if (auto* refused = std::get_if<ProvenanceRefused>(&verdict)) return std::move(*refused);
  const auto& verified = std::get<ProvenanceVerified>(verdict);
  // An absent image counts as a mismatch.
  if (container.image && *container.image == verified.expected_image) return ImageAccepted{};
  // In this state the container has not run on the other image yet, so the caller gets a result
  // distinct from a refusal.
  if (container.state_status && *container.state_status == "created") return ImageUnstartedOnOtherImage{};
  return ProvenanceRefused{fmt::format("it runs another image than {}, the one this daemon created it to run",
                                       verified.expected_image)};
}

}  // namespace velkor::compute_core::docker
