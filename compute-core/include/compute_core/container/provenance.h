#pragma once

// The per-Compute provenance key and the mark it puts on every container this Compute creates:
// an HMAC-SHA256 tag over the container's name, its image and the pulled digest. A container is
// this Compute's own only when its mark verifies, or when it was created before the key was made.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace velkor::compute_core::docker {

inline constexpr std::string_view kProvenanceLabel = "velkor.provenance";
inline constexpr std::string_view kExpectedImageLabel = "velkor.expected_image";
inline constexpr std::string_view kPulledDigestLabel = "velkor.pulled_digest";

struct ProvenanceKey {
  std::array<std::uint8_t, 32> key{};  // secret: never logged, sent or shown
  std::int64_t created_at = 0;         // Unix seconds
};

struct ProvenanceKeyLoaded {
  ProvenanceKey key;
};
struct ProvenanceKeyUnavailable {
  std::string why;
};
using ProvenanceKeyState = std::variant<ProvenanceKeyLoaded, ProvenanceKeyUnavailable>;

// The executor's set-once holder as these functions read it: empty until the key was loaded.
using ProvenanceKeyHolder = std::optional<ProvenanceKeyState>;

// What reading the key file found.
struct ProvenanceKeyFileMissing {};
struct ProvenanceKeyFileUnreadable {
  std::string error;
};
using ProvenanceKeyFile = std::variant<ProvenanceKeyFileMissing, ProvenanceKey, ProvenanceKeyFileUnreadable>;

// The fields of the engine's container inspection that verification reads.
struct InspectedContainer {
  std::optional<std::string> name;                           // `Name`, usually with a leading "/"
  std::optional<std::string> created;                        // `Created`, an RFC 3339 timestamp
  std::optional<std::map<std::string, std::string>> labels;  // `Config.Labels`; none without config or labels
  std::optional<std::string> image;                          // `Image`
  std::optional<std::string> state_status;                   // `State.Status`; none without a state
};

struct ProvenanceVerified {
  std::string expected_image;
  std::optional<std::string> pulled_digest;  // none when the label is missing or empty
};
struct ProvenancePredatesKey {};
struct ProvenanceRefused {
  std::string reason;  // lower-case fragment for the caller's sentence
};
using ProvenanceVerdict = std::variant<ProvenanceVerified, ProvenancePredatesKey, ProvenanceRefused>;

struct ImageAccepted {};
struct ImageUnstartedOnOtherImage {};
using ImageCheck = std::variant<ImageAccepted, ProvenanceRefused, ImageUnstartedOnOtherImage>;

// Loads the key, making it (and its marker) when none was ever made. Blocking file work; never fails
// as a call: every problem is Unavailable with its text.
ProvenanceKeyState load_or_make_provenance_key(const std::filesystem::path& key_path);

ProvenanceKeyFile parse_provenance_key_file(const std::filesystem::path& key_path);
// Parses key file contents (what parse_provenance_key_file reads); errors are the file's error texts.
std::variant<ProvenanceKey, ProvenanceKeyFileUnreadable> parse_provenance_key_text(std::string_view text);

// The one way writing the marker fails; the detail is the system's reason.
enum class ProvenanceMarkerErrorKind { kNotWritten };
std::string_view kind_text(ProvenanceMarkerErrorKind kind);
using ProvenanceMarkerError = common::Error<ProvenanceMarkerErrorKind>;

// Creates the marker exclusively: "made {created_at}\n", flushed to disk.
std::expected<void, ProvenanceMarkerError> write_provenance_marker(const std::filesystem::path& marker_path,
                                                                   std::int64_t created_at);

// The key path with its extension replaced by "made".
std::filesystem::path provenance_marker_path(const std::filesystem::path& key_path);

std::string provenance_message(std::string_view name, std::string_view expected_image,
                               std::string_view pulled_digest);
// "v1:" and the 64 lowercase hex digits of the tag.
std::string provenance_label_value(const ProvenanceKey& key, std::string_view name,
                                   std::string_view expected_image, std::string_view pulled_digest);

ProvenanceVerdict verify_provenance(const ProvenanceKeyHolder& holder, const InspectedContainer& container);
ImageCheck check_expected_image(const ProvenanceKeyHolder& holder, const InspectedContainer& container);

// Whole Unix seconds of an engine timestamp ("2024-05-01T10:00:00.123456789Z", offsets allowed);
// none when it does not parse.
std::optional<std::int64_t> parse_engine_timestamp(std::string_view text);
// The same instant with its fraction: Unix seconds and the nanoseconds within the second.
struct EngineTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const EngineTime&) const = default;
};
std::optional<EngineTime> parse_engine_time(std::string_view text);

// The runtime pin store beside the key file: "compute-state.provenance.key" -> "compute-state.runtime-pins".
std::filesystem::path runtime_pins_path(const std::filesystem::path& key_path);

}  // namespace velkor::compute_core::docker
