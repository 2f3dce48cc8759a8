#pragma once

// Whether the platform is reachable from this machine, judged by successful contact. The supervisor
// owns the reachability watch and the interface shows it; each daemon run writes it.

#include <string_view>

namespace velkor::compute_core {

enum class Reachability {
  kUnknown,  // no judgement: the daemon is starting or has ended
  kReachable,
  kUnreachable,
};

// "unknown", "reachable" or "unreachable", as the interface shows it.
std::string_view reachability_text(Reachability reachability);

}  // namespace velkor::compute_core
