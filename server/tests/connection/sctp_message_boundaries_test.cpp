// Message boundaries read from the viewer's SCTP packets, against what the SCTP stack delivers:
// built packets stand for the wire, sizes for the deliveries.

#include "connection/sctp_message_boundaries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace velkor::server::webrtc {

// Verdicts by name in a failure's message.
void PrintTo(DeliveryVerdict verdict, std::ostream* out) {
  // The verdict's numeric value is the index, so the names must stand in the enum's order, and an
  // enumerator appended without a name here would read past the end.
  constexpr const char* kNames[] = {"Hold", "Complete", "Drop", "DropLast", "PassOn", "Mismatch"};
  *out << kNames[static_cast<int>(verdict)];
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using enum DeliveryVerdict;

constexpr std::uint32_t kInitialTsn = 0xfffffff0;  // TSNs wrap within the tests
constexpr std::uint8_t kEnd = 0x01;
constexpr std::uint8_t kBegin = 0x02;
constexpr std::uint8_t kUnordered = 0x04;

// High byte first, as SCTP puts its fields on the wire. Bits above the low 16 are cut off, so a
// caller must keep its value within them.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

// The length field counts the 4 header bytes and the body but not the padding to a multiple of
// four. A 50-byte message has a 62-byte body, so its length says 66 while the chunk takes 68
// bytes; the reader has to go by the length to arrive at 50.
Bytes chunk(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
  Bytes out{type, flags};
  put16(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

Bytes packet(std::initializer_list<Bytes> chunks) {
  // The common header (ports, verification tag, checksum) stays zero: these packets carry no valid
  // checksum.
  Bytes out(12, 0);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes init_ack(std::uint32_t initial_tsn) {
  Bytes body;
  put32(body, 0x1234);   // initiate tag
  put32(body, 1 << 20);  // receive window
  put16(body, 1024);     // outbound streams
  put16(body, 1024);     // inbound streams
  put32(body, initial_tsn);
  return chunk(2, 0, body);
}

// `size` counts the user bytes alone, the number a delivery is compared with. The 12 bytes of TSN,
// stream, sequence and payload protocol come on top of it.
Bytes data(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn, std::size_t size, std::uint8_t flags) {
  Bytes body;
  put32(body, tsn);
  put16(body, stream);
  put16(body, ssn);
  put32(body, 53);  // binary
  body.resize(body.size() + size, 0xab);
  return chunk(0, flags, body);
}

Bytes outgoing_reset(std::uint32_t last_tsn, std::initializer_list<std::uint16_t> streams) {
  Bytes param;
  put16(param, 13);
  // The parameter's length covers its 16 fixed bytes and two for each stream, without padding: one
  // stream gives 18, and two zero bytes then fill it to 20.
  put16(param, static_cast<std::uint32_t>(16 + 2 * streams.size()));
  put32(param, 7);  // request sequence
  put32(param, 6);  // response sequence
  put32(param, last_tsn);
  for (auto s : streams) put16(param, s);
  while (param.size() % 4) param.push_back(0);
  return chunk(130, 0, param);
}

// Tells the receiver to stop waiting for TSNs up to `cumulative`; the stream and sequence name the
// ordered message skipped there.
Bytes forward_tsn(std::uint32_t cumulative, std::uint16_t stream, std::uint16_t ssn) {
  Bytes body;
  put32(body, cumulative);
  put16(body, stream);
  put16(body, ssn);
  return chunk(192, 0, body);
}

// The chunks of one message of `sizes` fragments from `tsn` on, one chunk a packet.
std::vector<Bytes> message(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn,
                           std::initializer_list<std::size_t> sizes, std::uint8_t extra_flags = 0) {
  std::vector<Bytes> out;
  std::size_t index = 0;
  for (auto size : sizes) {
    // Three fragments get begin, no flag and end; a single fragment gets both begin and end.
    // Fragments share the sequence number and take consecutive TSNs.
    std::uint8_t flags = extra_flags;
    if (index == 0) flags |= kBegin;
    if (index + 1 == sizes.size()) flags |= kEnd;
    out.push_back(packet({data(tsn + static_cast<std::uint32_t>(index), stream, ssn, size, flags)}));
    ++index;
  }
  return out;
}

class SctpMessageBoundariesTest : public ::testing::Test {
 protected:
  // The INIT ACK has to be read before any data: it gives the TSN the first chunk will carry.
  // Without it the stream is not followed, as the StartNotSeen case shows.
  SctpMessageBoundariesTest() { boundaries_.read_packet(packet({init_ack(kInitialTsn)})); }

  void read(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) boundaries_.read_packet(p);
  }
  // Places the deliveries strictly in order, since each verdict depends on the bytes placed before
  // it.
  std::vector<DeliveryVerdict> place(std::uint16_t stream, std::initializer_list<std::uint64_t> sizes) {
    std::vector<DeliveryVerdict> out;
    for (auto size : sizes) out.push_back(boundaries_.place_delivery(stream, size));
    return out;
  }

  // The bound on a message in bytes: the 900-byte messages below are held whole, the 1200-byte one
  // is dropped.
  SctpMessageBoundaries boundaries_{1000};
};

TEST_F(SctpMessageBoundariesTest, DeliveriesAreKeptUntilTheirMessageEndsWhateverTheyAreCutAt) {
  read(message(kInitialTsn, 1, 0, {300, 300, 300}));
  read(message(kInitialTsn + 3, 1, 1, {50}));
  read(message(kInitialTsn + 4, 1, 2, {200, 100}));
  // 400 bytes stop inside the 900-byte message and 400 + 500 reach its end, although neither cut
  // falls on a 300-byte fragment.
  EXPECT_EQ(place(1, {400, 500}), (std::vector{Hold, Complete}));
  EXPECT_EQ(place(1, {50}), (std::vector{Complete}));
  EXPECT_EQ(place(1, {300}), (std::vector{Complete}));
}

TEST_F(SctpMessageBoundariesTest, ADeliveryThatWouldReachIntoTheNextMessageIsNeverJoined) {
  read(message(kInitialTsn, 1, 0, {100}));
  read(message(kInitialTsn + 1, 1, 1, {200, 200}));
  // The first message ends at 100, so 150 bytes would take 50 from the next one.
  EXPECT_EQ(place(1, {150}), (std::vector{Mismatch}));
  // From then on the stream's deliveries pass as they come, and say why.
  EXPECT_EQ(place(1, {150}), (std::vector{PassOn}));
  EXPECT_STRNE(boundaries_.untracked_reason(1), "");
}

TEST_F(SctpMessageBoundariesTest, ADeliveryOfAMessageNotYetEndedIsHeldEvenAtTheBytesReadSoFar) {
  read({message(kInitialTsn, 1, 0, {300, 300, 300})[0]});
  // All 300 bytes read are delivered, but the only fragment seen has no end flag, so matching byte
  // counts must not complete the message.
  EXPECT_EQ(place(1, {300}), (std::vector{Hold}));
  read({message(kInitialTsn, 1, 0, {300, 300, 300})[1], message(kInitialTsn, 1, 0, {300, 300, 300})[2]});
  EXPECT_EQ(place(1, {600}), (std::vector{Complete}));
}

TEST_F(SctpMessageBoundariesTest, RetransmittedAndReorderedChunksCountOnce) {
  auto chunks = message(kInitialTsn, 1, 0, {300, 300, 300});
  // The middle fragment is lost, the last comes first, then the lost one twice.
  read({chunks[0], chunks[2], chunks[1], chunks[1], chunks[0]});
  // A retransmission of a message already delivered does not start a new one.
  EXPECT_EQ(place(1, {900}), (std::vector{Complete}));
  // This last fragment's message is already delivered. Were it counted again, the 10-byte message
  // after it would no longer match its delivery.
  read({chunks[2]});
  read(message(kInitialTsn + 3, 1, 1, {10}));
  EXPECT_EQ(place(1, {10}), (std::vector{Complete}));
}

TEST_F(SctpMessageBoundariesTest, StreamsAreCountedApartWhenTheirDeliveriesInterleave) {
  auto first = message(kInitialTsn, 1, 0, {300, 300});
  auto second = message(kInitialTsn + 2, 3, 0, {400, 400});
  read({first[0], second[0], first[1], second[1]});
  EXPECT_EQ(place(3, {400}), (std::vector{Hold}));
  EXPECT_EQ(place(1, {300}), (std::vector{Hold}));
  EXPECT_EQ(place(3, {400}), (std::vector{Complete}));
  EXPECT_EQ(place(1, {300}), (std::vector{Complete}));
}

TEST_F(SctpMessageBoundariesTest, AStreamResetStartsItsSequenceAgain) {
  read(message(kInitialTsn, 2, 0, {300, 300}));
  // The reset names the old message's last TSN, so what comes after it belongs to the new channel
  // even though sequence 0 repeats.
  read({packet({outgoing_reset(kInitialTsn + 1, {2})})});
  // The new channel on the stream begins at sequence 0 again, before the old message is delivered.
  read(message(kInitialTsn + 2, 2, 0, {100}));
  EXPECT_EQ(place(2, {300, 300, 100}), (std::vector{Hold, Complete, Complete}));
}

TEST_F(SctpMessageBoundariesTest, AMessageOverTheBoundIsDroppedAndTheStreamGoesOn) {
  read(message(kInitialTsn, 1, 0, {600, 600}));
  read(message(kInitialTsn + 2, 1, 1, {10}));
  // The first 600 bytes are under the bound, yet they are dropped because the message is already
  // known to be 1200 long. DropLast marks its end, so the 10 bytes after it start afresh.
  EXPECT_EQ(place(1, {600, 600, 10}), (std::vector{Drop, DropLast, Complete}));
}

struct UnfollowedCase {
  const char* name;
  std::vector<Bytes> packets;
  std::uint16_t stream;
};

class SctpUnfollowedStreams : public ::testing::TestWithParam<UnfollowedCase> {};

TEST_P(SctpUnfollowedStreams, PassDeliveriesOnAsTheyCome) {
  // Built here without the fixture's INIT ACK, so that a case can leave it out; the others add it
  // through with_init.
  SctpMessageBoundaries boundaries(1000);
  for (const auto& p : GetParam().packets) boundaries.read_packet(p);
  EXPECT_EQ(boundaries.place_delivery(GetParam().stream, 300), PassOn);
  // Asked twice because passing on must last, not answer a single delivery.
  EXPECT_EQ(boundaries.place_delivery(GetParam().stream, 300), PassOn);
  EXPECT_STRNE(boundaries.untracked_reason(GetParam().stream), "");
}

std::vector<Bytes> with_init(std::vector<Bytes> packets) {
  packets.insert(packets.begin(), packet({init_ack(kInitialTsn)}));
  return packets;
}

// The forward TSN skips the two fragments that never came. The interleaved chunk's body is all
// zero, so it names stream 0, yet stream 5 must pass on too: one such chunk ends the tracking for
// other streams as well. The restart is a second INIT ACK with another initial TSN.
INSTANTIATE_TEST_SUITE_P(
    Cases, SctpUnfollowedStreams,
    ::testing::Values(UnfollowedCase{"Unordered",
                                     with_init(message(kInitialTsn, 1, 0, {300, 300}, kUnordered)), 1},
                      UnfollowedCase{"AbandonedMessages",
                                     with_init({message(kInitialTsn, 1, 0, {300, 300, 300})[0],
                                                packet({forward_tsn(kInitialTsn + 2, 1, 0)})}),
                                     1},
                      UnfollowedCase{"InterleavedData", with_init({packet({chunk(64, 0, Bytes(16, 0))})}), 5},
                      UnfollowedCase{"StartNotSeen", message(kInitialTsn, 1, 0, {300, 300}), 1},
                      UnfollowedCase{"Restarted", with_init({packet({init_ack(7)})}), 1}),
    [](const ::testing::TestParamInfo<UnfollowedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::server::webrtc
