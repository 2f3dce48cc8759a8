/*
 * Feeds fuzzer bytes through the checked decoder as a SessionMessage, then renders whatever
 * decoded in both layouts.
 */
#include "decode_fuzzer.h"
#include "proto/debug_string.h"
#include "proto/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::proto::fuzz::decode_one<velkor::session::v1::SessionMessage>(data, size,
                                                                       velkor::proto::kMaxNatsPayload);
  // The message handler logs the rendering of every message it decodes.
  velkor::session::v1::SessionMessage message;
  // decode_into returns an error or nothing, so the negation is the success case; a failed decode
  // leaves the message cleared.
  if (!velkor::proto::decode_into(message, velkor::proto::ByteView(data, size),
                                  velkor::proto::kMaxNatsPayload)) {
    (void)velkor::proto::debug_string(message);
    (void)velkor::proto::debug_string(message, velkor::proto::Layout::kMultiLine);
  }
  return 0;
}
