#include "connection/sctp_message_boundaries.h"

namespace velkor::server::webrtc {
namespace {

// Chunk types (RFC 9260, RFC 6525, RFC 3758, RFC 8260).
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kInitAck = 2;
constexpr std::uint8_t kIData = 64;
constexpr std::uint8_t kReconfig = 130;
constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kIForwardTsn = 194;
// DATA chunk flags.
constexpr std::uint8_t kEnding = 0x01;
constexpr std::uint8_t kBeginning = 0x02;
constexpr std::uint8_t kUnordered = 0x04;
// RE-CONFIG parameters that reset the peer's outgoing sequence numbers.
constexpr std::uint16_t kOutgoingResetRequest = 13;
constexpr std::uint16_t kSsnTsnResetRequest = 15;

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kDataHeader = 16;
// The receive window (1 MiB) holds fewer chunks than this; more means the peer does not follow it.
constexpr std::size_t kMaxTsnsAhead = 1 << 16;
// Messages of one stream waiting for delivery; sequence numbers must not wrap among them.
constexpr std::size_t kMaxWaitingMessages = 4096;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Serial-number order of 32-bit TSNs.
bool tsn_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

bool complete(const auto& message) {
  return message.first_tsn && message.last_tsn &&
         *message.last_tsn - *message.first_tsn + 1 == message.fragments;
}

}  // namespace

void SctpMessageBoundaries::read_packet(std::span<const std::uint8_t> packet) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::uint8_t type = packet[at];
    const std::uint8_t flags = packet[at + 1];
    const std::size_t length = be16(packet, at + 2);
    // The SCTP stack drops the rest of a packet whose chunk lengths are wrong; so does this.
    if (length < 4 || at + length > packet.size()) return;
    const auto chunk = packet.subspan(at, length);
    switch (type) {
      case kData:
        read_data(flags, chunk);
        break;
      case kInit:
      case kInitAck:
        if (length >= 20) read_initial_tsn(be32(chunk, 16));
        break;
      case kReconfig:
        read_reconfig(chunk);
        break;
      case kForwardTsn:
        read_forward_tsn(chunk);
        break;
      case kIData:
      case kIForwardTsn:
        untrack_all("the peer sends interleaved data");
        break;
      default:
        break;
    }
    at += (length + 3) & ~std::size_t{3};
  }
}

void SctpMessageBoundaries::read_initial_tsn(std::uint32_t initial_tsn) {
  // A collided or repeated handshake carries the same TSN; another one is a restarted association.
  if (initial_tsn_ && *initial_tsn_ != initial_tsn) {
    untrack_all("the association restarted");
    return;
  }
  if (initial_tsn_) return;
  initial_tsn_ = initial_tsn;
  cumulative_tsn_ = initial_tsn - 1;
}

void SctpMessageBoundaries::advance_cumulative_tsn() {
  while (!seen_above_.empty() && *seen_above_.begin() == *cumulative_tsn_ + 1) {
    cumulative_tsn_ = *seen_above_.begin();
    seen_above_.erase(seen_above_.begin());
  }
}

bool SctpMessageBoundaries::mark_seen(std::uint32_t tsn) {
  if (!tsn_after(tsn, *cumulative_tsn_) || !seen_above_.insert(tsn).second) return false;
  advance_cumulative_tsn();
  // A TSN set that wraps would compare out of order; the window keeps it far from that.
  if (seen_above_.size() > kMaxTsnsAhead) untrack_all("the peer sends beyond its window");
  return true;
}

void SctpMessageBoundaries::read_data(std::uint8_t flags, std::span<const std::uint8_t> chunk) {
  if (all_untracked_ || chunk.size() <= kDataHeader) return;
  if (!cumulative_tsn_) {
    untrack_all("the association's start was not seen");
    return;
  }
  const std::uint32_t tsn = be32(chunk, 4);
  if (!mark_seen(tsn)) return;  // a retransmission of a chunk already counted
  Stream& stream = streams_[be16(chunk, 8)];
  if (stream.untracked) return;
  if (flags & kUnordered) {
    untrack(stream, "the channel is unordered");
    return;
  }
  Epoch* epoch = &stream.epochs.front();
  for (auto& later : stream.epochs) {
    if (!later.after_tsn || tsn_after(tsn, *later.after_tsn)) epoch = &later;
  }
  Message& message = epoch->messages[be16(chunk, 10)];
  if (epoch->messages.size() > kMaxWaitingMessages) {
    untrack(stream, "too many messages wait for delivery");
    return;
  }
  if (flags & kBeginning) message.first_tsn = tsn;
  if (flags & kEnding) message.last_tsn = tsn;
  ++message.fragments;
  message.bytes += chunk.size() - kDataHeader;
}

void SctpMessageBoundaries::read_reconfig(std::span<const std::uint8_t> chunk) {
  std::size_t at = 4;
  while (at + 4 <= chunk.size()) {
    const std::uint16_t type = be16(chunk, at);
    const std::size_t length = be16(chunk, at + 2);
    if (length < 4 || at + length > chunk.size()) return;
    if (type == kSsnTsnResetRequest) untrack_all("the peer reset the association's sequence numbers");
    if (type == kOutgoingResetRequest && length >= 16) {
      // The streams named (all when none is) start again at sequence number 0 after this TSN.
      const std::uint32_t last_tsn = be32(chunk, at + 12);
      const auto reset = [&](Stream& stream) {
        // A retransmitted request names the same TSN.
        if (!stream.untracked && stream.epochs.back().after_tsn != last_tsn)
          stream.epochs.push_back(Epoch{.after_tsn = last_tsn});
      };
      if (length == 16) {
        for (auto& [id, stream] : streams_) reset(stream);
      }
      for (std::size_t s = at + 16; s + 2 <= at + length; s += 2) reset(streams_[be16(chunk, s)]);
    }
    at += (length + 3) & ~std::size_t{3};
  }
}

void SctpMessageBoundaries::read_forward_tsn(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < 8 || !cumulative_tsn_) return;
  // Abandoned messages: the stack skips them, partly delivered or not.
  for (std::size_t at = 8; at + 4 <= chunk.size(); at += 4) {
    untrack(streams_[be16(chunk, at)], "the channel gives up on messages");
  }
  const std::uint32_t forward = be32(chunk, 4);
  if (!tsn_after(forward, *cumulative_tsn_)) return;
  cumulative_tsn_ = forward;
  while (!seen_above_.empty() && !tsn_after(*seen_above_.begin(), forward))
    seen_above_.erase(seen_above_.begin());
  advance_cumulative_tsn();
}

DeliveryVerdict SctpMessageBoundaries::place_delivery(std::uint16_t stream_id, std::uint64_t size) {
  Stream& stream = streams_[stream_id];
  if (all_untracked_ && !stream.untracked) untrack(stream, all_untracked_);
  if (stream.untracked) return DeliveryVerdict::PassOn;
  // An epoch whose messages were all delivered gives way to the next.
  while (stream.epochs.size() > 1 && stream.placed == 0 &&
         !stream.epochs.front().messages.contains(stream.epochs.front().next)) {
    stream.epochs.pop_front();
  }
  Epoch& epoch = stream.epochs.front();
  const auto found = epoch.messages.find(epoch.next);
  if (found == epoch.messages.end()) {
    untrack(stream, "a delivery came that no message read explains");
    return DeliveryVerdict::Mismatch;
  }
  const Message& message = found->second;
  stream.placed += size;
  if (stream.placed > message.bytes) {
    untrack(stream, "a delivery came longer than its message");
    return DeliveryVerdict::Mismatch;
  }
  const bool too_long = message.bytes > max_message_;
  if (complete(message) && stream.placed == message.bytes) {
    epoch.messages.erase(found);
    ++epoch.next;
    stream.placed = 0;
    return too_long ? DeliveryVerdict::DropLast : DeliveryVerdict::Complete;
  }
  return too_long ? DeliveryVerdict::Drop : DeliveryVerdict::Hold;
}

const char* SctpMessageBoundaries::untracked_reason(std::uint16_t stream) const {
  const auto found = streams_.find(stream);
  if (found != streams_.end() && found->second.untracked) return found->second.untracked;
  return all_untracked_ ? all_untracked_ : "";
}

void SctpMessageBoundaries::untrack(Stream& stream, const char* reason) {
  if (stream.untracked) return;
  stream.untracked = reason;
  stream.epochs.clear();
  stream.placed = 0;
}

void SctpMessageBoundaries::untrack_all(const char* reason) {
  if (all_untracked_) return;
  all_untracked_ = reason;
  for (auto& [id, stream] : streams_) untrack(stream, reason);
  seen_above_.clear();
}

}  // namespace velkor::server::webrtc
