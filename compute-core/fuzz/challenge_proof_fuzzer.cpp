// The challenge proof check of the session refresh on any payload: the framing split and every field
// check. The identity it checks against is the one the kept corpus was laid out for, so that mutations
// of a valid payload reach the late checks. An accepted payload names an epoch no older than ours,
// and ahead of it only when a rotation was asked for.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "compute_core/identity/challenge_proof.h"

namespace {

constexpr std::string_view kOrigin = "https://api.example.test";
constexpr std::int64_t kPersistedEpoch = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velkor::common::ByteView payload(data, size);
  for (const bool rotate : {false, true}) {
    const auto observed = velkor::compute_core::check_challenge_proof(payload, kOrigin, "cmp-1", "ses-1",
                                                                      "chl-1", kPersistedEpoch, rotate);
    if (!observed) continue;
    if (*observed < kPersistedEpoch || (*observed > kPersistedEpoch && !rotate)) __builtin_trap();
  }
  return 0;
}
