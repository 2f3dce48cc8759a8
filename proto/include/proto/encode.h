#pragma once

// Encoding of outgoing messages (the session create reply, the host's clipboard mirror, ICE
// candidates): fields in ascending tag order, values at 0, false or empty left out, map entries
// sorted by key so one message always gives the same bytes.

#include <cstdint>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace velkor::proto {

// A buffer of exactly the encoded length, sized once and then filled.
std::vector<std::uint8_t> encode(const google::protobuf::MessageLite& message);

}  // namespace velkor::proto
