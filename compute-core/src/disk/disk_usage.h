#pragma once

// The runtime sync's bookkeeping of per-Instance disk usage and observation times: stamps that grow
// strictly per Instance, the entries that changed since the last report, and the names no record
// carries.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::compute_core {

// `last` + 1, held at the largest signed 64-bit value instead of overflowing.
constexpr std::int64_t one_after(std::int64_t last) {
  return last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
}

// Stores and answers max(now, previous + 1) for a known name (the increment stops at the largest
// signed 64-bit value), `now` for a new one, so that two reports of one Instance never carry the
// same or a falling time even when the clock stands still or steps back.
template <class Map>
requires std::same_as<typename Map::mapped_type, std::int64_t> std::int64_t bump_observed_at(
    Map& last_observed, std::string_view name, std::int64_t now_unix_ms) {
  auto found = last_observed.find(typename Map::key_type(name));
  std::int64_t next = now_unix_ms;
  if (found != last_observed.end()) {
    next = std::max(now_unix_ms, one_after(found->second));
    found->second = next;
  } else {
    last_observed.emplace(typename Map::key_type(name), next);
  }
  return next;
}

// Each current entry whose name the last reported map lacks or holds with another value, in the
// current map's order.
template <class Map>
std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> changed_entries(
    const Map& current, const Map& last_reported) {
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> changed;
  for (const auto& [name, value] : current) {
    const auto found = last_reported.find(name);
    if (found == last_reported.end() || !(found->second == value)) changed.emplace_back(name, value);
  }
  return changed;
}

// The names of `names` (in their order, each occurrence kept) that no record carries, compared
// byte-wise; `name_of` (a callable or a member pointer) gives a record's name.
template <class Record, class NameOf>
std::vector<std::string> names_without_record(std::span<const Record> records,
                                              std::span<const std::string> names, NameOf name_of) {
  std::set<std::string, std::less<>> carried;
  for (const auto& record : records) carried.emplace(std::invoke(name_of, record));
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (!carried.contains(name)) missing.push_back(name);
  }
  return missing;
}

}  // namespace velkor::compute_core
