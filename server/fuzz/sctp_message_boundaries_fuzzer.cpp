// The SCTP packet reader of the data-channel message joiner on any packets a viewer could send, with
// deliveries placed between them. The input is a run of records: a tag byte, a 16-bit big-endian length
// and that many bytes; an even tag is a packet, an odd one places a delivery whose stream and size are the
// record's first four bytes. A verdict that ends a message never comes for a stream the reader stopped
// following.
#include <cstddef>
#include <cstdint>
#include <span>

#include "connection/sctp_message_boundaries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::server::webrtc::DeliveryVerdict;
  velkor::server::webrtc::SctpMessageBoundaries boundaries(1 << 20);
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (at + 3 <= input.size()) {
    const std::uint8_t tag = input[at];
    const std::size_t length = std::size_t{input[at + 1]} << 8 | input[at + 2];
    at += 3;
    if (at + length > input.size()) break;
    const auto record = input.subspan(at, length);
    at += length;
    if (tag % 2 == 0) {
      boundaries.read_packet(record);
    } else if (record.size() >= 4) {
      const auto stream = static_cast<std::uint16_t>(record[0] << 8 | record[1]);
      const auto delivery = static_cast<std::uint64_t>(record[2] << 8 | record[3]);
      const bool followed = *boundaries.untracked_reason(stream) == '\0';
      const DeliveryVerdict verdict = boundaries.place_delivery(stream, delivery);
      if (!followed && verdict != DeliveryVerdict::PassOn) __builtin_trap();
    }
  }
  return 0;
}
