/*
 * Translates two enums into fixed texts by using the enumerator's number as an index into an
 * array.
 */
#include "compute_core/executor/instance_records.h"

#include <array>

namespace velkor::compute_core {

namespace {

// The order must match the enumerators of RuntimeErrorReason: a reason inserted midway needs its
// text at the same position, or the later ones shift.
constexpr std::array<std::string_view, 13> kReasonTexts{
    "unauthorized", "not_found",           "registry_unreachable",
    "exited",       "create_refused",      "start_failed",
    "slug_held",    "network_held",        "connection_unavailable",
    "unhealthy",    "network_unconverged", "volume_refused",
    "disk_low"};

constexpr std::array<std::string_view, 5> kFillFailureTexts{"image unavailable", "artifact unavailable",
                                                            "verification failed", "platform unsupported",
                                                            "fill failed"};

}  // namespace

std::string_view wire_text(RuntimeErrorReason reason) {
  // The index is not range-checked, so the value must be below 13.
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::string_view text(FillFailure failure) {
  return kFillFailureTexts[static_cast<std::size_t>(failure)];
}

}  // namespace velkor::compute_core
