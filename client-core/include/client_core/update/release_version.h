// Version texts of the compute self-update: semantic versions with their order, the leading "v" that
// release names carry, and the version a program reports on "--version".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/update/release_error.h"

namespace velkor::client_core {

// MAJOR.MINOR.PATCH with an optional pre-release ("-" and dot-separated identifiers) and build part
// ("+" and dot-separated identifiers).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Neither a pre-release nor a build part.
  bool is_plain() const { return pre_release.empty() && build.empty(); }
  bool operator==(const SemanticVersion&) const = default;
};

// The whole text as a semantic version: no white space, no leading "v", no leading zeros in numbers
// (pre-release numbers included), no empty identifier, numbers within 64 bits.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Semantic-version precedence: the numbers, then a pre-release below its release, identifiers
// compared one by one (numeric ones by value and below alphanumeric ones); the build part does not
// count.
std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b);

// `version` without its leading "v" characters ("vv1.2" -> "1.2").
std::string_view without_leading_v(std::string_view version);

// The version a program printed on "--version": its output decoded as UTF-8 with replacement and
// split at Unicode white space; the second word. Without one, the error is "cannot parse version
// from: {}" with the trimmed output.
std::expected<std::string, ReleaseError> reported_version(std::string_view output);

}  // namespace velkor::client_core
