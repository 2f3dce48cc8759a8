// The test host itself, through a plain blocking HTTP and WebSocket client: what it serves, how it
// opens the bridge, how its frames cross, and how its scripted mode answers and forwards events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "common/text.h"
#include "test_bridge_host.h"
#include "testing/scratch_dir.h"

namespace velkor::app::test {
namespace {

// The opening key and its answer from the protocol's own worked example.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value is the base64 of the SHA-1 of the key text joined to the protocol's fixed GUID,
// so the two constants are a pair: a new key needs its accept value worked out again.
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A blocking loopback connection whose reads give up after a while, so a host that never answers
// fails the test instead of hanging it.
class HostConnection {
 public:
  explicit HostConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Twenty seconds and no microseconds, applied to each single receive or send rather than to
    // the whole exchange, so a slow host that keeps sending is not cut off.
    const timeval patience{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The check only records a failure, since a fatal assertion cannot return from a constructor;
    // the test goes on and its writes and reads then report the dead connection.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~HostConnection() { ::close(fd_); }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // One send may take only part of the bytes, so the loop drops what went out and sends the rest.
  // MSG_NOSIGNAL turns a write to a connection the host has closed into a false result instead of
  // a SIGPIPE that would end the test process.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until `size` bytes are held; false when the stream ends or stalls first.
  bool fill(std::size_t size) {
    // A receive may bring more than was asked for. The surplus stays in held_ and serves the next
    // call, so several frames arriving together are not lost.
    while (held_.size() < size) {
      if (receive() <= 0) return false;
    }
    return true;
  }

  // Reads up to the blank line that ends a response head and takes the head.
  std::optional<std::string> take_head() {
    // Each search begins again at the front of held_, so a blank line split between two receives
    // is still found. The 64 KiB bound is tested before each receive, which may itself add up to
    // 64 KiB more.
    for (std::size_t end = held_.find("\r\n\r\n"); end == std::string::npos; end = held_.find("\r\n\r\n")) {
      if (held_.size() > 64 * 1024 || receive() <= 0) return std::nullopt;
    }
    // The 4 keeps the blank line in the head. Bytes after it stay held, as the start of a body or
    // of the first frame.
    return take(held_.find("\r\n\r\n") + 4);
  }

  // Reads to the end of the stream (false if it stalls or runs past a bound first).
  bool drain() {
    // A receive of 0 is the orderly end of the stream; a negative one is a timeout or an error
    // such as a reset. Nothing is taken, so the caller finds the bytes in held().
    while (held_.size() < 1024 * 1024) {
      const auto got = receive();
      if (got == 0) return true;
      if (got < 0) return false;
    }
    return false;
  }

  // Asking for more than is held yields just what is there, so callers needing an exact count call
  // fill first.
  std::string take(std::size_t size) {
    auto taken = held_.substr(0, size);
    held_.erase(0, size);
    return taken;
  }
  // This refers to the live buffer, so its content changes with the next read or take.
  const std::string& held() const { return held_; }

 private:
  ssize_t receive() {
    std::array<char, 64 * 1024> chunk;
    const auto got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got > 0) held_.append(chunk.data(), static_cast<std::size_t>(got));
    return got;
  }

  int fd_;
  // Bytes received and not yet taken, with the next unread byte at the front.
  std::string held_;
};

// The value of header field `name` in a response head, or nothing.
std::optional<std::string> head_field(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the status line. The first field that matches wins,
  // with letter case ignored in its name.
  for (auto start = head.find("\r\n"); start != std::string_view::npos; start = head.find("\r\n", start)) {
    start += 2;
    const auto line = head.substr(start, head.find("\r\n", start) - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !common::ascii_iequals(line.substr(0, colon), name)) continue;
    const auto value = line.substr(colon + 1);
    // For an empty or all-space value the search finds nothing and returns npos; the min brings
    // that back to the value's size, so substr gives an empty string instead of throwing.
    return std::string(value.substr(std::min(value.find_first_not_of(' '), value.size())));
  }
  return std::nullopt;
}

// The prefix is 9 characters long, so the code is the three characters from index 9: "HTTP/1.1 404
// Not Found" gives 404. An empty head, another protocol version or a code that does not parse
// gives 0.
unsigned head_status(std::string_view head) {
  return head.starts_with("HTTP/1.1 ") ? common::parse_decimal<unsigned>(head.substr(9, 3)).value_or(0) : 0;
}

struct HostReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

HostReply host_get(std::uint16_t port, const std::string& target) {
  HostConnection connection(port);
  // The target goes out exactly as written, with no folding of dots, so a path such as
  // "/../outside.txt" reaches the host whole.
  EXPECT_TRUE(connection.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto head = connection.take_head();
  // The body is whatever follows the head up to the end of the stream, and Content-Length is not
  // consulted. The drain therefore passes only if the host closes the connection after its answer.
  EXPECT_TRUE(head && connection.drain());
  if (!head) return {};
  return {head_status(*head), head_field(*head, "Content-Type").value_or(""), connection.held()};
}

// A client frame: `first` is the FIN bit and opcode byte; the length takes its shortest form.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  // A fixed mask makes the same payload give the same bytes in every run; the receiver needs only
  // the four bytes carried in the frame.
  constexpr std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(first));
  const auto mask_bit = masked ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  // Lengths up to 125 fit in the second byte, whose top bit is the mask flag; 126 and 127 there
  // announce a 2-byte or 8-byte length, high byte first. A masked payload of 126 bytes gives FE 00
  // 7E, and one of 65536 gives FF 00 00 00 00 00 01 00 00.
  if (size <= 125) {
    frame += static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(mask_bit | 126);
    frame += {static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int byte = 7; byte >= 0; --byte) frame += static_cast<char>((size >> (8 * byte)) & 0xFF);
  }
  if (!masked) return frame + std::string(payload);
  frame.append(mask.begin(), mask.end());
  // XOR with the repeating mask is its own inverse, so the host applies the same step to read the
  // payload. A leading "{" travels as 0x7B ^ 0x37 = 0x4C.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

struct HostFrame {
  bool final = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

// The page's side of the bridge, one blocking frame at a time.
class BridgeClient {
 public:
  explicit BridgeClient(std::uint16_t port) : connection_(port) {}

  // Sends the opening with `fields` and returns the host's answer head.
  std::string open(std::string_view fields) {
    // Each line in the given fields must carry its own line end, because the last one added here
    // is the blank line that closes the request. With no answer the result is an empty head, which
    // head_status reads as 0.
    EXPECT_TRUE(
        connection_.write("GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: keep-alive, Upgrade\r\n" +
                          std::string(fields) + "\r\n"));
    return connection_.take_head().value_or("");
  }
  // The assertion leaves only this helper, so a refused opening is recorded as a failure while the
  // calling test carries on.
  void open() {
    const auto head =
        open("Sec-WebSocket-Key: " + std::string(kSampleKey) + "\r\nSec-WebSocket-Version: 13\r\n");
    ASSERT_EQ(head_status(head), 101u) << head;
  }

  void send(std::string_view wire) { EXPECT_TRUE(connection_.write(wire)); }
  void send_text(std::string_view text) { send(client_frame(0x81, text)); }

  // The host's next frame, checked to be unmasked with its length in the shortest form.
  std::optional<HostFrame> next_frame() {
    // The header is read in stages because each part tells how much follows: two bytes, then 0, 2
    // or 8 length bytes, then the payload. Nothing is taken until the whole frame is held.
    if (!connection_.fill(2)) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(connection_.held()[0]);
    const auto second = static_cast<std::uint8_t>(connection_.held()[1]);
    EXPECT_EQ(second & 0x80, 0) << "the host masked a frame";
    std::uint64_t size = second & 0x7F;
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (!connection_.fill(2 + extended)) return std::nullopt;
    if (extended != 0) {
      // The 126 or 127 read so far was only a marker, so the length is built afresh from the
      // extended bytes: 00 7E becomes 126, the smallest value the 2-byte form may carry.
      size = 0;
      for (std::size_t i = 0; i < extended; ++i)
        size = (size << 8) | static_cast<std::uint8_t>(connection_.held()[2 + i]);
      EXPECT_GE(size, extended == 2 ? 126u : 0x10000u) << "a length not in its shortest form";
    }
    if (!connection_.fill(2 + extended + size)) return std::nullopt;
    // Dropping the header first puts the payload at the front of held_ for the take below.
    connection_.take(2 + extended);
    return HostFrame{(first & 0x80) != 0, static_cast<std::uint8_t>(first & 0x0F), connection_.take(size)};
  }

  nlohmann::json next_message() {
    const auto frame = next_frame();
    if (!frame) {
      ADD_FAILURE() << "no message from the host";
      return {};
    }
    EXPECT_TRUE(frame->final);
    EXPECT_EQ(frame->opcode, 0x1);
    // Parsing without exceptions turns malformed text into a discarded value, which equals no
    // expected message, so the caller's comparison fails instead of the test throwing.
    return nlohmann::json::parse(frame->payload, nullptr, false);
  }

  // Whether the host ended the connection with nothing more after what was read.
  bool ended() { return connection_.drain() && connection_.held().empty(); }

 private:
  HostConnection connection_;
};

class TestBridgeHostTest : public ::testing::Test {
 protected:
  TestBridgeHostTest() {
    // The hosts are given "site" as their root, so "outside.txt" lies one level above what they
    // may serve. Each temporary stream closes at the end of its statement, so the files are
    // complete before a host starts.
    std::filesystem::create_directories(root_.path() / "site" / "_app");
    std::ofstream(root_.path() / "site" / "index.html") << "<!doctype html>";
    std::ofstream(root_.path() / "site" / "_app" / "start.js") << "export {};";
    std::ofstream(root_.path() / "outside.txt") << "secret";
  }

  testing::ScratchDir root_{"bridge-host"};
};

TEST_F(TestBridgeHostTest, ServesTheBuiltFilesWithTheirTypesAndNothingOutsideThem) {
  TestBridgeHost host(root_.path() / "site", scripted_handler({}));
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
  };
  // The query must not take part in the file lookup, a directory counts as not found, and a plain
  // GET of "/bridge" without an upgrade is a 404. Of the two climbing paths, the second first
  // cancels "_app" and then steps out of the root.
  for (const auto& [target, status, content_type] : {
           Case{"/", 200, "text/html"},
           Case{"/?bridge=ws://127.0.0.1:1/bridge", 200, "text/html"},
           Case{"/_app/start.js", 200, "text/javascript"},
           Case{"/_app/missing.js", 404, "text/plain; charset=utf-8"},
           Case{"/../outside.txt", 404, "text/plain; charset=utf-8"},
           Case{"/_app/../../outside.txt", 404, "text/plain; charset=utf-8"},
           Case{"/_app", 404, "text/plain; charset=utf-8"},
           Case{"/bridge", 404, "text/plain; charset=utf-8"},
       }) {
    SCOPED_TRACE(target);
    const auto reply = host_get(host.port(), target);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.content_type, content_type);
    EXPECT_NE(reply.body, "secret");
  }
  EXPECT_EQ(host_get(host.port(), "/").body, "<!doctype html>");
}

TEST_F(TestBridgeHostTest, OpensTheBridgeOnlyForAWellFormedOpening) {
  TestBridgeHost host(root_.path() / "site", scripted_handler({}));
  struct Case {
    std::string name;
    std::string fields;
    unsigned status;
  };
  const auto key = "Sec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n";
  for (const auto& [name, fields, status] : {
           Case{"well formed", key + "Sec-WebSocket-Version: 13\r\n", 101},
           Case{"no key", "Sec-WebSocket-Version: 13\r\n", 400},
           Case{"a key of 8 bytes", "Sec-WebSocket-Key: c2hvcnRrZXk=\r\nSec-WebSocket-Version: 13\r\n", 400},
           Case{"another version", key + "Sec-WebSocket-Version: 8\r\n", 400},
       }) {
    SCOPED_TRACE(name);
    BridgeClient client(host.port());
    const auto head = client.open(fields);
    EXPECT_EQ(head_status(head), status) << head;
    // Comparing optionals also checks that a refused opening carries no accept field at all, not
    // merely a different value.
    EXPECT_EQ(head_field(head, "Sec-WebSocket-Accept"),
              status == 101 ? std::optional<std::string>(kSampleAccept) : std::nullopt);
  }
}

TEST_F(TestBridgeHostTest, ScriptedModeAnswersFromItsTableAndCarriesEvents) {
  TestBridgeHost host(
      root_.path() / "site",
      scripted_handler({
          {"app_version", CommandOutcome(nlohmann::ordered_json("1.1.0"))},
          {"sign_out", std::unexpected(CommandRejection::of({client_core::ErrorCode::offline, "down"}))},
      }));
  BridgeClient client(host.port());
  client.open();

  // The calls vary what a page may send: an id that is a number or a string, which must come back
  // unchanged, and a call without args. Comparing parsed JSON leaves key order out of the check.
  const std::vector<std::pair<nlohmann::json, nlohmann::json>> exchanges{
      {{{"id", 1}, {"name", "app_version"}, {"args", nlohmann::json::object()}},
       {{"id", 1}, {"ok", true}, {"value", "1.1.0"}}},
      {{{"id", 2}, {"name", "sign_out"}},
       {{"id", 2}, {"ok", false}, {"error", {{"code", "offline"}, {"detail", "down"}}}}},
      {{{"id", "x"}, {"name", "nothing_such"}, {"args", {{"a", 1}}}},
       {{"id", "x"}, {"ok", false}, {"error", command_not_found_text("nothing_such")}}},
  };
  for (const auto& [call, answer] : exchanges) {
    SCOPED_TRACE(call.dump());
    client.send_text(call.dump());
    EXPECT_EQ(client.next_message(), answer);
  }
  // A call is recorded by name even when the table has no answer for it.
  EXPECT_EQ(host.call_names(), (std::vector<std::string>{"app_version", "sign_out", "nothing_such"}));

  // The payload is already JSON text, hence the quotes inside the raw string; it must arrive as a
  // plain JSON string and not be quoted a second time. The socket has to be open by now, as events
  // go only to open sockets.
  host.emit("compute://reachability", R"("reachable")");
  EXPECT_EQ(client.next_message(),
            (nlohmann::json{{"event", "compute://reachability"}, {"payload", "reachable"}}));
}

// Answers a text of args.reply letters, so a test sizes the answer as well as the call.
TestBridgeHost::CallHandler sized_handler() {
  return [](std::string_view, nlohmann::json args, CommandAnswer answer) {
    // An absent reply gives an empty text. The args must be a JSON object, since value() throws on
    // other types.
    answer.answer(
        CommandOutcome(nlohmann::ordered_json(std::string(args.value("reply", std::size_t{0}), 'r'))));
  };
}

TEST_F(TestBridgeHostTest, MessagesOnBothSidesOfEachLengthFormCrossBothWays) {
  TestBridgeHost host(root_.path() / "site", sized_handler());
  BridgeClient client(host.port());
  client.open();
  // The size of an answer with an empty value, 29 bytes in compact form. A message of 125 bytes
  // therefore needs a reply of 96 letters, each of which is one byte and needs no escaping.
  const auto answer_overhead = nlohmann::ordered_json{{"id", 1}, {"ok", true}, {"value", ""}}.dump().size();
  for (const auto size : std::initializer_list<std::size_t>{125, 126, 65535, 65536}) {
    SCOPED_TRACE(size);
    const auto reply = size - answer_overhead;
    nlohmann::json call{{"id", 1}, {"name", "sized"}, {"args", {{"reply", reply}, {"pad", ""}}}};
    // The padding is measured with the real reply number in place, because its digits count too.
    // At size 125 the bare call is 52 bytes, leaving 73 for the pad. A size below the bare call
    // would wrap around in this unsigned subtraction.
    const auto pad = size - call.dump().size();
    call["args"]["pad"] = std::string(pad, 'p');
    ASSERT_EQ(call.dump().size(), size);

    client.send_text(call.dump());
    // The raw frame is read so that its byte count can be checked; next_frame itself checks which
    // length form the host chose.
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), size);
    EXPECT_EQ(nlohmann::json::parse(frame->payload, nullptr, false),
              (nlohmann::json{{"id", 1}, {"ok", true}, {"value", std::string(reply, 'r')}}));
    const auto calls = host.call_args("sized");
    ASSERT_FALSE(calls.empty());
    // Calls pile up over the rounds, so the last one belongs to this size.
    EXPECT_EQ(calls.back(), call["args"]);
  }
}

TEST_F(TestBridgeHostTest, JoinsFragmentsOfEitherKindAndAnswersAPingBetweenThem) {
  TestBridgeHost host(root_.path() / "site",
                      scripted_handler({{"app_version", nlohmann::ordered_json("1.1.0")}}));
  const std::string call = R"({"id":7,"name":"app_version","args":{}})";
  const std::string ping = "are you there";
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    bool pong;
  };
  // In the first byte, 0x01 starts a text message without ending it, 0x00 continues it and 0x80
  // continues and ends it. The 39-byte call is cut into 5, 20 and 14 bytes, so no piece is valid
  // JSON alone and an answer proves they were joined. The ping, 0x89, may stand between fragments.
  for (const auto& [name, frames, pong] : {
           Case{"one text frame", {client_frame(0x81, call)}, false},
           Case{"one binary frame", {client_frame(0x82, call)}, false},
           Case{"three fragments with a ping between",
                {client_frame(0x01, call.substr(0, 5)), client_frame(0x89, ping),
                 client_frame(0x00, call.substr(5, 20)), client_frame(0x80, call.substr(25))},
                true},
       }) {
    SCOPED_TRACE(name);
    BridgeClient client(host.port());
    client.open();
    for (const auto& frame : frames) client.send(frame);
    // The pong has to come before the answer and echo the ping's payload, since the call is
    // complete only with the last fragment.
    if (pong) {
      const auto frame = client.next_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, 0xA);
      EXPECT_EQ(frame->payload, ping);
    }
    EXPECT_EQ(client.next_message(), (nlohmann::json{{"id", 7}, {"ok", true}, {"value", "1.1.0"}}));
  }
}

TEST_F(TestBridgeHostTest, AnswersACloseAndClosesOnABrokenFrame) {
  TestBridgeHost host(root_.path() / "site",
                      scripted_handler({{"app_version", nlohmann::ordered_json("1.1.0")}}));
  // A masked text frame that declares 2^40 bytes and sends none of them.
  const std::string huge{"\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14};
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    // The close code expected back: 1000 for a normal close, 1002 for a protocol error, 1009 for a
    // message too big.
    std::uint16_t code;
  };
  // The close literal is split because a hex escape would otherwise take in the "b" and "e" of
  // "bye"; 03 E8 is 1000. The literals holding zero bytes give their length explicitly, or the
  // string would stop at the first zero. The oversized frame must be refused from its header
  // alone, as no payload follows.
  for (const auto& [name, frames, code] : {
           Case{"a close",
                {client_frame(0x88,
                              "\x03\xe8"
                              "bye")},
                1000},
           Case{"an unmasked frame", {client_frame(0x81, "{}", false)}, 1002},
           Case{"an unknown opcode", {client_frame(0x83, "{}")}, 1002},
           Case{"a continuation with no message", {client_frame(0x80, "{}")}, 1002},
           Case{"a fragmented ping", {client_frame(0x09, "a")}, 1002},
           Case{"a message inside a fragmented one",
                {client_frame(0x01, "{"), client_frame(0x81, "{}")},
                1002},
           Case{"a length not in its shortest form",
                {std::string{"\x81\xfe\x00\x02\x01\x02\x03\x04zz", 10}},
                1002},
           Case{"a message over the bound", {huge}, 1009},
       }) {
    SCOPED_TRACE(name);
    BridgeClient client(host.port());
    client.open();
    for (const auto& frame : frames) client.send(frame);
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x8);
    // The answer holds the two-byte code and no reason text, even where the client sent one.
    ASSERT_EQ(frame->payload.size(), 2u);
    // The casts matter where char is signed: 0xE8 would otherwise widen to a negative number and
    // spoil the combined code.
    EXPECT_EQ(
        (static_cast<std::uint8_t>(frame->payload[0]) << 8) | static_cast<std::uint8_t>(frame->payload[1]),
        code);
    // The host must finish with an orderly end of stream and no further bytes; a reset or a
    // stalled connection fails here.
    EXPECT_TRUE(client.ended());
  }
}

}  // namespace
}  // namespace velkor::app::test
