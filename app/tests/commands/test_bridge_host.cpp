/*
 * Serves a directory of interface files over HTTP on the loopback address and carries the page's
 * command calls over a WebSocket, with one thread running the connections. An accepted connection
 * starts as a PageExchange, which reads one request and serves a file, or hands its socket to a
 * BridgeSocket when the page asks for an upgrade at /bridge. The bridge socket turns frames into
 * JSON calls, records them and passes them to the host's handler, whose answer returns under the
 * call's id. Pending operations keep their connection alive. The mutex guards the socket list,
 * recorded calls and cache setting, which other threads reach too.
 */
#include "test_bridge_host.h"

#include <array>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include <openssl/evp.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "commands/dispatcher.h"
#include "common/base64.h"
#include "common/http_header.h"
#include "common/text.h"
#include "shell/serve_interface.h"

namespace velkor::app::test {

namespace {

using BridgeError = boost::system::error_code;

// A page's request head (request line and fields) is a few hundred bytes; anything near this is not one.
constexpr std::size_t kPageRequestHeadMax = 16 * 1024;
// The page's calls are small JSON texts; a message past this is refused rather than buffered.
constexpr std::size_t kBridgeMessageMax = 16 * 1024 * 1024;

// Close codes the host sends.
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

// The opcodes of the WebSocket protocol. Control frames are the values from kClose up, and
// take_frames tells them from data frames by that order.
enum BridgeOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct PageRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<common::HttpHeader> headers;

  // A missing field reads as an empty value, so callers need no separate case for it. The view
  // points into headers and lasts no longer than the request.
  std::string_view field(std::string_view name) const {
    const auto* header = common::find_header(headers, name);
    return header ? std::string_view(header->value) : std::string_view();
  }
};

// The request line and fields of a head that ends with its blank line; nothing when it is not HTTP/1.x.
std::optional<PageRequest> parse_page_request(std::string_view head) {
  // Cuts one line off the front of head and leaves the rest for the next call; a rest without a
  // line end gives nothing.
  auto next_line = [&head]() -> std::optional<std::string_view> {
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  const auto request_line = next_line();
  if (!request_line) return std::nullopt;
  // For "GET /app.js HTTP/1.1" the spaces are at 3 and 11, which leaves "/app.js" between them. A
  // line without a space makes method_end + 1 wrap to 0, and the check below refuses it. A third
  // space is refused too.
  const auto method_end = request_line->find(' ');
  const auto target_end = request_line->find(' ', method_end + 1);
  if (method_end == 0 || method_end == std::string_view::npos || target_end == std::string_view::npos ||
      target_end == method_end + 1 || request_line->find(' ', target_end + 1) != std::string_view::npos)
    return std::nullopt;
  PageRequest request{std::string(request_line->substr(0, method_end)),
                      std::string(request_line->substr(method_end + 1, target_end - method_end - 1)),
                      std::string(request_line->substr(target_end + 1)),
                      {}};
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return std::nullopt;
  for (auto line = next_line(); line; line = next_line()) {
    // The blank line is the only way to succeed: a head that runs out before it gives nothing.
    if (line->empty()) return request;
    // Without a colon the name is the whole line, which the check below refuses. So is a name with
    // a blank in it, as in "Host : x" or an indented continuation line.
    const auto colon = line->find(':');
    const auto name = line->substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos)
      return std::nullopt;
    request.headers.push_back({std::string(name), std::string(common::trim_blanks(line->substr(colon + 1)))});
  }
  return std::nullopt;
}

// Whether a comma-separated field value lists `token` (in any case).
bool lists_token(std::string_view value, std::string_view token) {
  // In "keep-alive, Upgrade" the first item does not match and is removed with its comma; "
  // Upgrade" is then trimmed and matches "upgrade".
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (common::ascii_iequals(common::trim_blanks(value.substr(0, comma)), token)) return true;
    // The last item has no comma. Going on would remove npos + 1, that is 0, characters and loop
    // for ever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Tells only that an upgrade is wanted. The key and version are checked apart by websocket_key, so
// that a malformed opening gets a 400 instead of being looked up as a file.
bool asks_for_websocket(const PageRequest& request) {
  return request.method == "GET" && request.version == "HTTP/1.1" &&
         lists_token(request.field("Connection"), "upgrade") &&
         lists_token(request.field("Upgrade"), "websocket");
}

// The key of a well-formed WebSocket opening (version 13, a key of 16 bytes); nothing otherwise.
std::optional<std::string> websocket_key(const PageRequest& request) {
  const auto key = request.field("Sec-WebSocket-Key");
  const auto bytes = common::decode_base64(key);
  // The key is decoded only to measure it. The text as sent is returned, because the answer is
  // computed over that text and not over its 16 bytes.
  if (request.field("Sec-WebSocket-Version") != "13" || !bytes || bytes->size() != 16) return std::nullopt;
  return std::string(key);
}

// The opening's answer: base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string websocket_accept(std::string_view key) {
  const auto keyed = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest.data(), &size, EVP_sha1(), nullptr);
  // The buffer has room for the largest digest, so only the bytes written are encoded: 20 for
  // SHA-1, which make 28 characters.
  return common::encode_base64(common::ByteView(digest.data(), size));
}

// One unmasked, final frame of the host: the length in 7, 16 or 64 bits, as short as it fits.
std::string bridge_frame(std::uint8_t opcode, std::string_view payload) {
  // The high bit marks the frame as final. The text "hi" becomes 0x81, 0x02, 'h', 'i'.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t length = payload.size();
  int length_bytes = 0;
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    length_bytes = 2;
  } else {
    frame.push_back(static_cast<char>(127));
    length_bytes = 8;
  }
  // The extended length goes out with its highest byte first: 300 is 126, then 0x01, 0x2C. With no
  // extra bytes the shift starts at -8 and the loop does not run.
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

// The code goes in network byte order: 1002 is 0x03EA and becomes the bytes 0x03, 0xEA.
std::string close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The fixed part of a client frame: flags, opcode, payload length and mask.
struct BridgeFrameHead {
  bool final = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // bytes of the head itself
};

// The head at the start of `bytes`: nothing yet when more bytes are needed, the close code when the
// head breaks the protocol (reserved bits, an unmasked client frame, a length not in its shortest form).
std::expected<std::optional<BridgeFrameHead>, std::uint16_t> bridge_frame_head(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  // The host's opening answer agrees to no extension, so the three reserved bits must be clear,
  // and a client has to mask its frames.
  if ((first & 0x70) != 0 || (second & 0x80) == 0) return std::unexpected(kCloseProtocolError);
  BridgeFrameHead head{(first & 0x80) != 0, static_cast<std::uint8_t>(first & 0x0F), second & 0x7Fu, {}, 2};
  // The values 126 and 127 are not lengths but say that 2 or 8 length bytes follow; a smaller
  // value is the length itself.
  const std::size_t length_bytes = head.length == 126 ? 2 : head.length == 127 ? 8 : 0;
  // The mask counts as part of the head, so nothing past the first two bytes is read until the
  // whole head is there.
  if (bytes.size() < 2 + length_bytes + 4) return std::nullopt;
  if (length_bytes != 0) {
    head.length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
      head.length = (head.length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    // A length of 100 sent in two bytes is refused, as it fits in seven bits; the 8-byte form
    // starts at 65536. The protocol also wants the top bit of a 64-bit length clear.
    const std::uint64_t shortest = length_bytes == 2 ? 126 : 0x10000;
    if (head.length < shortest || (head.length >> 63) != 0) return std::unexpected(kCloseProtocolError);
  }
  for (std::size_t i = 0; i < 4; ++i) head.mask[i] = static_cast<std::uint8_t>(bytes[2 + length_bytes + i]);
  // A frame of 300 bytes has a head of 2 + 2 + 4 = 8 bytes, with its mask at offset 4.
  head.size = 2 + length_bytes + 4;
  return head;
}

// The file a request's target names under `root`: "/" is index.html; anything that leaves the root,
// or is not a regular file, is nothing.
std::optional<std::filesystem::path> bridge_file_for(const std::filesystem::path& root,
                                                     std::string_view target) {
  // The query is no part of the file's name: the "/?bridge=..." of page_url becomes "/", which is
  // index.html.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::filesystem::path relative(target.substr(1));
  if (relative.empty()) relative = "index.html";
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  auto file = root / relative;
  // With an error code to fill, a path that does not exist gives false instead of an exception.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

// The id goes back just as the page sent it, whatever its JSON type, so that the page can match
// the answer to its call. Either "value" or "error" is present, as "ok" says.
std::string bridge_answer_text(const nlohmann::json& id, const CommandOutcome& outcome) {
  nlohmann::ordered_json message{{"id", id}, {"ok", outcome.has_value()}};
  if (outcome)
    message["value"] = *outcome;
  else
    message["error"] = outcome.error().value;
  return message.dump();
}

}  // namespace

// One page socket: reads calls, writes answers and events one at a time on the host's thread.
class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(TestBridgeHost& host, boost::asio::ip::tcp::socket socket)
      : host_(host), socket_(std::move(socket)) {}

  // Answers the opening with `key`, then reads frames; `early` is what the page sent past its request.
  void start(std::string_view key, std::string early) {
    // Queued first, so that it goes out ahead of any frame.
    queue(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\n\r\n");
    // Bytes that came along with the request have already left the socket and no later read would
    // return them, so they are taken before reading begins.
    in_ = std::move(early);
    take_frames();
    read();
  }

  // Safe from any thread.
  void send(std::string text) {
    // The queue is used on the host's thread alone, so the frame is posted there. The captured
    // pointer keeps the socket alive until the posted work runs.
    boost::asio::post(host_.io_, [self = shared_from_this(), frame = bridge_frame(kText, text)]() mutable {
      self->queue(std::move(frame));
    });
  }

  void stop() {
    boost::asio::post(host_.io_, [self = shared_from_this()] {
      BridgeError ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  // Once closing, what arrives is dropped until the page closes its end.
  void read() {
    // The handler holds the socket object, which keeps it alive from one read to the next. After
    // an error no read is started, and that reference goes.
    socket_.async_read_some(boost::asio::buffer(chunk_),
                            [self = shared_from_this()](BridgeError error, std::size_t size) {
                              if (error) return self->close();
                              if (!self->closing_) self->in_.append(self->chunk_.data(), size);
                              self->take_frames();
                              self->read();
                            });
  }

  // Takes every whole frame received so far.
  void take_frames() {
    while (!closing_) {
      const auto head = bridge_frame_head(in_);
      if (!head) return fail(head.error());
      if (!*head) return;
      const auto& frame = **head;
      // A control frame may come between the parts of a message, so the protocol allows it no
      // parts of its own and at most 125 bytes.
      const bool control = frame.opcode >= kClose;
      if (control && (!frame.final || frame.length > 125)) return fail(kCloseProtocolError);
      // Checked on the length alone, so an oversized message is refused before its bytes are kept.
      if (!control && frame.length > kBridgeMessageMax - message_.size()) return fail(kCloseTooBig);
      // The head stays in the buffer until its payload is complete, and is decoded again after the
      // next read.
      if (in_.size() - frame.size < frame.length) return;
      auto payload = in_.substr(frame.size, frame.length);
      in_.erase(0, frame.size + frame.length);
      // Undoes the client's mask, whose four bytes repeat over the payload: byte 5 is combined
      // with mask byte 1.
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ frame.mask[i % 4]);
      take_frame(frame, std::move(payload));
    }
  }

  // Gathers data frames into one message and hands it on at the final one. Control frames return
  // from the switch, since reaching the code below would end a message that is still coming in.
  void take_frame(const BridgeFrameHead& frame, std::string payload) {
    switch (frame.opcode) {
      case kContinuation:
        if (!in_message_) return fail(kCloseProtocolError);
        // The sum stays within kBridgeMessageMax, because take_frames has measured this frame
        // against what is already held. That also keeps its subtraction from wrapping.
        message_ += payload;
        break;
      case kText:
      case kBinary:
        if (in_message_) return fail(kCloseProtocolError);
        message_ = std::move(payload);
        in_message_ = true;
        break;
      case kPing:
        // A pong has to carry the ping's own payload.
        return queue(bridge_frame(kPong, payload));
      case kPong:
        return;
      case kClose:
        // The page's code comes back as the answer; a one-byte body holds no code at all.
        if (payload.size() == 1) return fail(kCloseProtocolError);
        // Only the two bytes of the code are returned and any reason text is dropped; an empty
        // body is answered with an empty one.
        return finish(payload.substr(0, 2));
      default:
        return fail(kCloseProtocolError);
    }
    if (!frame.final) return;
    in_message_ = false;
    // The exchange leaves the member empty for the next message.
    take(std::exchange(message_, {}));
  }

  // Text that does not parse is no object, so it is dropped here without an exception. A call
  // without an id or a textual name gets no answer either.
  void take(const std::string& text) {
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (!call.is_object() || !call.contains("id") || !call.contains("name") || !call["name"].is_string())
      return;
    auto name = call["name"].get<std::string>();
    auto args = call.contains("args") ? call["args"] : nlohmann::json::object();
    // Recorded before the handler runs, so a test that has seen a call's effect also finds the
    // call in the record.
    host_.record_call(name, args);
    // The handler may answer late. A weak reference lets the socket go in the meantime, and an
    // answer that finds it gone is dropped.
    std::weak_ptr<BridgeSocket> weak = shared_from_this();
    host_.handler_(name, std::move(args), CommandAnswer([weak, id = call["id"]](CommandOutcome outcome) {
                     if (auto self = weak.lock()) self->send(bridge_answer_text(id, outcome));
                   }));
  }

  void fail(std::uint16_t code) { finish(close_payload(code)); }

  // Sends the last frame, a close, and takes the socket off the host's list; its end follows the write.
  void finish(std::string close_body) {
    // Has to come before closing_ is set, because queue drops whatever is given to it after that.
    queue(bridge_frame(kClose, close_body));
    closing_ = true;
    in_.clear();
    message_.clear();
    close();
  }

  void queue(std::string bytes) {
    if (closing_) return;
    queue_.push_back(std::move(bytes));
    // Writes on one socket must not overlap. A size of one means none is under way; otherwise the
    // handler of the current write goes on to this entry. Adding to the back of a deque leaves the
    // front string, which is being written, in its place.
    if (queue_.size() == 1) write();
  }

  void write() {
    boost::asio::async_write(socket_, boost::asio::buffer(queue_.front()),
                             [self = shared_from_this()](BridgeError error, std::size_t) {
                               if (error) return self->close();
                               self->queue_.pop_front();
                               if (!self->queue_.empty()) return self->write();
                               // Reached with an empty queue, so the close frame is out before the
                               // sending side is shut.
                               if (!self->closing_) return;
                               BridgeError ignored;
                               self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                             });
  }

  // Only takes the socket off the host's list. The connection itself ends when the last pending
  // operation lets go of the object.
  void close() { host_.forget(this); }

  TestBridgeHost& host_;
  boost::asio::ip::tcp::socket socket_;
  std::array<char, 16 * 1024> chunk_{};
  std::string in_;
  std::string message_;
  // Needed beside message_, which can be empty in the middle of a message whose first part had no
  // bytes.
  bool in_message_ = false;
  bool closing_ = false;
  std::deque<std::string> queue_;
};

namespace {

// One HTTP exchange: a file, a 404, or the hand-over of the connection to a bridge socket.
class PageExchange : public std::enable_shared_from_this<PageExchange> {
 public:
  using Upgrade = std::function<void(boost::asio::ip::tcp::socket, std::string key, std::string early)>;

  PageExchange(const std::filesystem::path& root, std::string cache_control,
               boost::asio::ip::tcp::socket socket, Upgrade upgrade)
      : root_(root),
        cache_control_(std::move(cache_control)),
        socket_(std::move(socket)),
        upgrade_(std::move(upgrade)) {}

  void start() {
    boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(in_, kPageRequestHeadMax), "\r\n\r\n",
                                  [self = shared_from_this()](BridgeError error, std::size_t head_size) {
                                    // A head that outgrows the limit ends here as an error too.
                                    // Nothing is sent, and the connection closes as the exchange
                                    // is released.
                                    if (error) return;
                                    self->answer(head_size);
                                  });
  }

 private:
  void answer(std::size_t head_size) {
    const auto request = parse_page_request(std::string_view(in_).substr(0, head_size));
    // An answer repeats the request's HTTP version, so a head that could not be parsed gets none
    // and the connection just closes.
    if (!request) return;
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    if (request->target == "/bridge" && asks_for_websocket(*request)) {
      // The socket moves away here, so this exchange must not use it again. Whatever was read past
      // the head goes along as the first frame bytes.
      if (const auto key = websocket_key(*request))
        return upgrade_(std::move(socket_), *key, in_.substr(head_size));
      return respond(*request, "400 Bad Request", plain, "", "bad request");
    }
    const auto file = bridge_file_for(root_, request->target);
    if (request->method != "GET" || !file) return respond(*request, "404 Not Found", plain, "", "not found");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    respond(*request, "200 OK", interface_content_type(file->string()), cache_control_,
            std::move(body).str());
  }

  void respond(const PageRequest& request, std::string_view status, std::string_view content_type,
               std::string_view cache_control, std::string_view body) {
    // Kept in a member because the write goes on after this method returns and needs the bytes
    // until its end.
    out_ = request.version + ' ' + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
           "\r\n";
    if (!cache_control.empty()) out_ += "Cache-Control: " + std::string(cache_control) + "\r\n";
    out_ += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out_ += body;
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [self = shared_from_this()](BridgeError, std::size_t) {
                               BridgeError ignored;
                               self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                             });
  }

  // Refers to the host's own path, so an exchange must not outlive the host.
  const std::filesystem::path& root_;
  std::string cache_control_;
  boost::asio::ip::tcp::socket socket_;
  Upgrade upgrade_;
  std::string in_;
  std::string out_;
};

}  // namespace

TestBridgeHost::TestBridgeHost(std::filesystem::path root, CallHandler handler)
    : root_(std::move(root)),
      handler_(std::move(handler)),
      acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
  // Port 0 lets the system choose a free port, so the real number is read back for page_url.
  port_ = acceptor_.local_endpoint().port();
  // The first accept is pending before the thread starts; without work, run would return at once.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TestBridgeHost::~TestBridgeHost() {
  boost::asio::post(io_, [this] {
    BridgeError ignored;
    acceptor_.close(ignored);
  });
  // Copied under the lock and stopped outside it; the copy also keeps the sockets alive while
  // connections that end take themselves off the list.
  std::vector<std::shared_ptr<BridgeSocket>> open;
  {
    std::lock_guard lock(mu_);
    open = sockets_;
  }
  for (const auto& socket : open) socket->stop();
  // Makes run return even with reads still pending. After the join no handler runs that could
  // touch the host's members while they are destroyed.
  io_.stop();
  thread_.join();
  std::lock_guard lock(mu_);
  sockets_.clear();
}

std::string TestBridgeHost::page_url() const {
  const auto origin = "127.0.0.1:" + std::to_string(port_);
  return "http://" + origin + "/?bridge=ws://" + origin + "/bridge";
}

// Takes the payload as JSON text, and text that does not parse is sent as null. The message has an
// "event" and no "id", which sets it apart from an answer.
void TestBridgeHost::emit(std::string_view event, const std::string& payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  const auto text =
      nlohmann::json{{"event", event}, {"payload", parsed.is_discarded() ? nlohmann::json() : parsed}}.dump();
  // Held while sending, which is short: send only posts the frame and never waits for the host's
  // thread, which may itself want this lock.
  std::lock_guard lock(mu_);
  for (const auto& socket : sockets_) socket->send(text);
}

// Takes effect for connections accepted afterwards, as accept copies the value into each exchange.
void TestBridgeHost::set_cache_control(std::string value) {
  std::lock_guard lock(mu_);
  cache_control_ = std::move(value);
}

// Names come in the order the calls arrived, with repeated calls listed again.
std::vector<std::string> TestBridgeHost::call_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.first);
  return names;
}

std::vector<nlohmann::json> TestBridgeHost::call_args(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> args;
  for (const auto& call : calls_) {
    if (call.first == name) args.push_back(call.second);
  }
  return args;
}

// Takes one connection and then asks for the next. An error, such as the closing of the acceptor,
// ends the chain.
void TestBridgeHost::accept() {
  acceptor_.async_accept([this](BridgeError error, boost::asio::ip::tcp::socket socket) {
    if (error) return;
    auto upgrade = [this](boost::asio::ip::tcp::socket raw, std::string key, std::string early) {
      // Answers and events are small writes, each sent at once rather than held for the last one's ACK.
      BridgeError ignored;
      raw.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      auto socket = std::make_shared<BridgeSocket>(*this, std::move(raw));
      {
        std::lock_guard lock(mu_);
        // Listed before it starts, yet an event sent at this moment cannot overtake the opening's
        // answer: its frame is posted and runs after this handler, in which start queues that
        // answer.
        sockets_.push_back(socket);
      }
      socket->start(key, std::move(early));
    };
    std::string cache_control;
    {
      std::lock_guard lock(mu_);
      cache_control = cache_control_;
    }
    std::make_shared<PageExchange>(root_, std::move(cache_control), std::move(socket), std::move(upgrade))
        ->start();
    accept();
  });
}

void TestBridgeHost::record_call(std::string name, nlohmann::json args) {
  std::lock_guard lock(mu_);
  calls_.emplace_back(std::move(name), std::move(args));
}

// May be called again for a socket already off the list, as when a read fails after finish, and
// then removes nothing. The caller still holds a reference, so the socket is not destroyed under
// the lock.
void TestBridgeHost::forget(const BridgeSocket* socket) {
  std::lock_guard lock(mu_);
  std::erase_if(sockets_, [socket](const auto& open) { return open.get() == socket; });
}

// The handler keeps its own context and runs commands through the dispatcher. The answer object is
// passed along, so a command may answer after the handler has returned.
TestBridgeHost::CallHandler dispatcher_handler(CommandContext context) {
  return [context = std::move(context)](std::string_view name, nlohmann::json args, CommandAnswer answer) {
    bridge_invoke(context, name, std::move(args), std::move(answer));
  };
}

// Answers at once on the host's thread, with the same outcome for every call of a name and
// whatever its arguments. A name not in the map is rejected with the text for an unknown command.
TestBridgeHost::CallHandler scripted_handler(std::map<std::string, CommandOutcome, std::less<>> answers) {
  return [answers = std::move(answers)](std::string_view name, nlohmann::json, CommandAnswer answer) {
    const auto found = answers.find(name);
    answer.answer(found == answers.end() ? CommandOutcome(std::unexpected(
                                               CommandRejection::bridge(command_not_found_text(name))))
                                         : found->second);
  };
}

}  // namespace velkor::app::test
