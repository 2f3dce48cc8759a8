/*
 * Hands each fuzzer input to the shared decode_one harness as a SessionStartRequest, under the
 * NATS payload limit.
 */
#include "decode_fuzzer.h"
#include "proto/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::proto::fuzz::decode_one<velkor::session::v1::SessionStartRequest>(data, size,
                                                                            velkor::proto::kMaxNatsPayload);
  return 0;
}
