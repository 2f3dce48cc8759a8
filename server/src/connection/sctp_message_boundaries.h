#pragma once

// Where a viewer's data-channel messages end, read from the SCTP packets the viewer sends. GStreamer
// 1.22's SCTP decoder hands a message longer than usrsctp's partial-delivery point (64 KiB: half the
// socket's initial receive buffer, which no property reaches) to webrtcbin in several deliveries,
// and drops the end-of-record flag that would tell a delivery of part of a message from a whole one. The DATA
// chunks' beginning and ending flags give each message's length; an ordered stream delivers its messages in
// stream-sequence order, each message's deliveries one after the other, so counting the delivered bytes
// against those lengths says which delivery ends a message. Where that cannot be known (an unordered or
// partly reliable stream, interleaved DATA, an association whose start was not seen) the deliveries are left
// as they come.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>

namespace velkor::server::webrtc {

// What to do with one delivery of the SCTP stack (all or part of a message).
enum class DeliveryVerdict {
  Hold,      // the start or the middle of a message: keep it for the rest
  Complete,  // the end of a message: the kept deliveries and this one are the whole message
  Drop,      // a delivery of a message longer than the bound
  DropLast,  // the last delivery of such a message
  PassOn,    // this stream's boundaries are not known: hand the delivery on as it is
  Mismatch,  // the delivery does not fit the message it belongs to: the kept deliveries are no message
};

class SctpMessageBoundaries {
 public:
  // Messages longer than `max_message` bytes are dropped rather than kept whole.
  explicit SctpMessageBoundaries(std::uint64_t max_message) : max_message_(max_message) {}

  // One SCTP packet from the peer, read before the SCTP stack reads it.
  void read_packet(std::span<const std::uint8_t> packet);
  // One delivery the SCTP stack made on `stream`, in the stack's order.
  DeliveryVerdict place_delivery(std::uint16_t stream, std::uint64_t size);

  // Why `stream`'s boundaries are not followed, once a delivery was passed on or mismatched.
  const char* untracked_reason(std::uint16_t stream) const;

 private:
  struct Message {
    std::optional<std::uint32_t> first_tsn;
    std::optional<std::uint32_t> last_tsn;
    std::uint32_t fragments = 0;
    std::uint64_t bytes = 0;
  };
  // The messages between two resets of a stream's sequence numbers.
  struct Epoch {
    std::optional<std::uint32_t> after_tsn;  // holds the DATA chunks sent after this TSN
    std::map<std::uint16_t, Message> messages;
    std::uint16_t next = 0;
  };
  struct Stream {
    std::deque<Epoch> epochs = std::deque<Epoch>(1);
    std::uint64_t placed = 0;         // bytes delivered of the message at `next`
    const char* untracked = nullptr;  // why the boundaries are not followed
  };

  void read_data(std::uint8_t flags, std::span<const std::uint8_t> chunk);
  void read_initial_tsn(std::uint32_t initial_tsn);
  void read_reconfig(std::span<const std::uint8_t> chunk);
  void read_forward_tsn(std::span<const std::uint8_t> chunk);
  bool mark_seen(std::uint32_t tsn);
  void advance_cumulative_tsn();
  void untrack_all(const char* reason);
  static void untrack(Stream& stream, const char* reason);

  std::uint64_t max_message_;
  std::optional<std::uint32_t> initial_tsn_;
  std::optional<std::uint32_t> cumulative_tsn_;  // every TSN up to this one has been read
  std::set<std::uint32_t> seen_above_;           // TSNs read beyond it
  std::map<std::uint16_t, Stream> streams_;
  const char* all_untracked_ = nullptr;
};

}  // namespace velkor::server::webrtc
