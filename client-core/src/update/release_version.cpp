/*
 * Parses and orders semantic versions, and picks a version out of a program's printed output.
 * parse_semantic_version cuts off the suffixes, checks them with parse_identifiers and reads the
 * three numbers; precedence then compares two parsed values and relies on the form that parsing
 * enforced. without_leading_v and reported_version work on raw text and do not check that what
 * they return is a valid version. The functions share no state.
 */
#include "client_core/update/release_version.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ranges are spelled out because std::isalnum depends on the locale and is undefined for negative
// char values.
bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A lone "0" is allowed, while "00" and "01" count as having a leading zero.
bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits.front() == '0';
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (has_leading_zero(text)) return std::nullopt;
  return common::parse_decimal<std::uint64_t>(text);
}

// Dot-separated identifiers, each valid; pre-release numbers may not start with a zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Empty parts fail is_identifier, which rejects "", "a..b" and "a.". A part such as "007" is
    // refused in a pre-release but allowed in a build.
    if (!is_identifier(part) || (pre_release && is_digits(part) && has_leading_zero(part)))
      return std::nullopt;
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Puts "9" below "10", which plain text order would not, and cannot overflow however long the
    // numbers are.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // A numeric identifier ranks below one with other characters, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

// Works from the end inwards: "1.2.3-rc.1+5-a" first loses build {"5-a"}, then pre-release {"rc",
// "1"}, and leaves "1.2.3" for the number loop. A leading "v" is not accepted.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first: it may hold "-".
  struct Suffix {
    char mark;
    bool pre_release;
    std::vector<std::string>* identifiers;
  };
  for (const Suffix& suffix : {Suffix{'+', false, &version.build}, Suffix{'-', true, &version.pre_release}}) {
    const auto at = text.find(suffix.mark);
    if (at == std::string_view::npos) continue;
    auto identifiers = parse_identifiers(text.substr(at + 1), suffix.pre_release);
    if (!identifiers) return std::nullopt;
    *suffix.identifiers = std::move(*identifiers);
    text = text.substr(0, at);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

// The build part is not compared, so versions that differ only there come out equal.
std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
    return order;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // False orders before true, so the version with a pre-release is the lesser: 1.0.0-rc.1 comes
    // before 1.0.0.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // With equal shared identifiers the shorter list is the lesser: alpha comes before alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// Removes a whole run of "v", so "vv1.0" gives "1.0". The result is a view into the argument.
std::string_view without_leading_v(std::string_view version) {
  const auto first = version.find_first_not_of('v');
  return first == std::string_view::npos ? std::string_view{} : version.substr(first);
}

// Returns the second word: "tool 1.2.3\n" gives "1.2.3". With fewer than two words the error
// quotes the output without its outer white space; for " tool \n" that is "tool", as the trailing
// space stays in pending_space.
std::expected<std::string, ReleaseError> reported_version(std::string_view output) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  std::string trimmed;
  std::string pending_space;  // white space seen since the last word, kept only between words
  for (const char32_t c : common::decode_utf8_lossy(output)) {
    if (common::is_unicode_white_space(c)) {
      if (in_word) words.push_back(std::exchange(current, {}));
      in_word = false;
      if (!trimmed.empty()) common::append_utf8(pending_space, c);
      continue;
    }
    in_word = true;
    common::append_utf8(current, c);
    trimmed += std::exchange(pending_space, {});
    common::append_utf8(trimmed, c);
  }
  if (in_word) words.push_back(std::move(current));
  if (words.size() < 2)
    return common::fail(ReleaseErrorKind::kNoVersion, "cannot parse version from: " + trimmed);
  return std::move(words[1]);
}

}  // namespace velkor::client_core
