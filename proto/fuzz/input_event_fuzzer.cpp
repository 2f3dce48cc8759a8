/*
 * Feeds each fuzzer input to the shared decode check as an InputEvent, limited to
 * kMaxInputMessage.
 */
#include "decode_fuzzer.h"
#include "proto/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::proto::fuzz::decode_one<velkor::remote_desktop::v1::InputEvent>(data, size,
                                                                          velkor::proto::kMaxInputMessage);
  return 0;
}
