/*
 * Decides whether an id may become part of a Docker name and words the refusal when it may not.
 * The refusal relies on the same predicate, so the two cannot disagree.
 */
#include "container/docker_names.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::compute_core::docker {
namespace {

// Spelled out as ASCII ranges because `std::isalnum` depends on the locale and is undefined for
// negative char values.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_docker_name_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxNameIdLength || !is_alnum(id.front())) return false;
  return std::ranges::all_of(id, [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

std::expected<void, std::string> check_docker_name_id(std::string_view id) {
  if (is_docker_name_id(id)) return {};
  constexpr std::string_view kRule =
      "it must begin with a letter or digit and hold only letters, digits, '_', '.' and '-', at most 128";
  // Only a short text of printable ASCII is quoted, so the refusal cannot carry arbitrary input.
  const bool quotable =
      id.size() <= kMaxNameIdLength && std::ranges::all_of(id, [](char c) { return c > ' ' && c < 0x7f; });
  // "a/b" is quoted; "a b" is not, as the space falls outside the printable range tested.
  if (quotable && !id.empty())
    return std::unexpected(fmt::format("instance id {} cannot be part of a Docker name: {}", id, kRule));
  return std::unexpected(fmt::format("an instance id cannot be part of a Docker name: {}", kRule));
}

}  // namespace velkor::compute_core::docker
