// The clipboard on X11: the CLIPBOARD selection, owned by an unmapped window of this client.
#include "common/thread_checker.h"
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/x11_errors.h"

namespace velkor::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by the steps that find the connection gone, so the caller gets the same text whichever of
// them notices it first.
constexpr std::string_view kLostText = "X server connection lost";

// The transfers' own steps speak in texts; a read or write hands the text on as its failure.
template <class T>
std::expected<T, ClipboardError> transfer_result(std::expected<T, std::string> result) {
  // Transfer steps all fail with the same kind, kTransferFailed; the text alone tells a timeout
  // from a lost connection or a refused ownership.
  if (!result) return common::fail(ClipboardErrorKind::kTransferFailed, std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// Room for the request header of a ChangeProperty beside its data.
constexpr std::size_t kRequestOverhead = 256;
// Reads rotate over a few properties, so that a late answer to a read that gave up cannot pass
// for the answer to the next one.
constexpr std::size_t kReadProperties = 4;

// What this client offers while it owns the selection. Shared with piecewise transfers, which may
// outlive the ownership.
struct Offer {
  // A null pointer means the form is not offered, and offered_targets and data_for both go by
  // that. An empty string that is present is still offered.
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> html;
  std::shared_ptr<const std::string> png;
};

// One piecewise (INCR) transfer to another client: each time it deletes the property, the next
// piece goes in; an empty piece ends it.
struct OutgoingTransfer {
  // The window and the property together identify a transfer, since one client may fetch several
  // forms at once through different properties.
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  // Bytes already written. Once it equals the data's size, the next deletion is answered with the
  // empty piece.
  std::size_t offset = 0;
  // Set at the start and with each piece; a transfer whose last step is send_stall or more in the
  // past is dropped.
  SteadyClock::time_point last_progress;
};

// A property's value as read.
struct PropertyValue {
  // The type stays None, with format 0 and no bytes, when the property does not exist.
  Atom type = None;
  int format = 0;
  std::string bytes;
};

// Runs on one thread over one X connection. Incoming events go through handle both from serve and
// from the waits inside reads and writes, so other clients keep being served while this one waits
// for an answer.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::unique_ptr<XConnection> connection, const ClipboardOptions& options)
      : connection_(std::move(connection)), display_(connection_->display()), options_(options) {
    intern_atoms();
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask the window would get no PropertyNotify, and both server_time and
    // read_pieces would wait until they time out.
    XSelectInput(display_, window_, PropertyChangeMask);
    // The extended size is 0 when the server lacks big requests, and the plain limit applies then.
    // Both are counted in 4-byte units: 65535 units are 262140 bytes, which leaves 261884 for data
    // after the overhead.
    long max_words = XExtendedMaxRequestSize(display_);
    if (max_words == 0) max_words = XMaxRequestSize(display_);
    const auto max_bytes = static_cast<std::size_t>(max_words) * 4;
    piece_size_ = std::max<std::size_t>(
        1,
        std::min(options_.incr_threshold, max_bytes > kRequestOverhead ? max_bytes - kRequestOverhead : 1));
    XFlush(display_);
  }

  ~X11Clipboard() override {
    thread_.check();
    // After a lost connection the window went with it, and no further Xlib request is made for it.
    if (!connection_->lost()) {
      XDestroyWindow(display_, window_);
      XSync(display_, False);
    }
  }

  int wait_fd() const override {
    thread_.check();
    return connection_->lost() ? -1 : ConnectionNumber(display_);
  }

  std::optional<std::chrono::milliseconds> poll_timeout() const override {
    thread_.check();
    // With no transfer under way there is nothing to expire, so the caller may wait on the
    // descriptor without a time limit.
    if (transfers_.empty()) return std::nullopt;
    auto oldest = transfers_.front().last_progress;
    for (const auto& t : transfers_) oldest = std::min(oldest, t.last_progress);
    // Rounded up, so that 0.4 ms left gives a wait of 1 ms. Rounding down would give 0 and keep
    // the caller spinning until the transfer expires.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(oldest + options_.send_stall - SteadyClock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void serve() override {
    thread_.check();
    if (connection_->lost()) return;
    // Emptied completely, because events that Xlib has already read into its queue no longer make
    // the descriptor readable.
    while (!connection_->lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    // Runs after the queue is emptied, so a deletion that has already arrived counts as progress
    // before its transfer is judged stalled.
    drop_stalled_transfers();
    if (connection_->lost()) return;
    XFlush(display_);
    // Errors here come from clients that went away while being served; nothing to do about them.
    (void)connection_->take_error();
  }

  bool lost() const override {
    thread_.check();
    return connection_->lost();
  }

  std::expected<std::optional<std::string>, ClipboardError> read_text() override {
    thread_.check();
    // An empty optional means that there is no text to be had; an error means that the transfer
    // itself went wrong.
    return transfer_result(read_target(atoms_.utf8_string, [](const Offer& offer) { return offer.text; }));
  }

  std::expected<std::optional<std::string>, ClipboardError> read_png() override {
    thread_.check();
    return transfer_result(read_target(atoms_.image_png, [](const Offer& offer) { return offer.png; }));
  }

  std::expected<void, ClipboardError> write_text(std::string plain, std::string html) override {
    thread_.check();
    Offer offer;
    offer.text = std::make_shared<const std::string>(std::move(plain));
    // Empty HTML means that none is offered, while the plain text is offered even when it is
    // empty.
    if (!html.empty()) offer.html = std::make_shared<const std::string>(std::move(html));
    return transfer_result(own(std::move(offer)));
  }

  std::expected<void, ClipboardError> write_png(std::string png) override {
    thread_.check();
    // A new offer replaces the previous one as a whole: text written earlier is no longer offered
    // once the image is.
    Offer offer;
    offer.png = std::make_shared<const std::string>(std::move(png));
    return transfer_result(own(std::move(offer)));
  }

 private:
  struct Atoms {
    Atom clipboard = None;
    Atom targets = None;
    Atom utf8_string = None;
    Atom text_plain_utf8 = None;
    Atom text_html = None;
    Atom image_png = None;
    Atom incr = None;
    Atom timestamp_probe = None;
    std::array<Atom, kReadProperties> read_properties{};
  };

  void intern_atoms() {
    // The order matters: the atoms are picked out below by index, 0 to 7 for these names and from
    // 8 on for the read properties.
    std::vector<std::string> names = {"CLIPBOARD", "TARGETS",   "UTF8_STRING", "text/plain;charset=utf-8",
                                      "text/html", "image/png", "INCR",        "VELKOR_TIMESTAMP_PROBE"};
    for (std::size_t i = 0; i < kReadProperties; ++i) names.push_back(fmt::format("VELKOR_CLIPBOARD_{}", i));
    // These point into the strings of names, so names must not grow or change once they are
    // collected.
    std::vector<char*> pointers;
    for (auto& name : names) pointers.push_back(name.data());
    std::vector<Atom> atoms(names.size());
    // Interns the whole list in one call; False makes the server create the atoms that do not
    // exist yet.
    XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, atoms.data());
    atoms_.clipboard = atoms[0];
    atoms_.targets = atoms[1];
    atoms_.utf8_string = atoms[2];
    atoms_.text_plain_utf8 = atoms[3];
    atoms_.text_html = atoms[4];
    atoms_.image_png = atoms[5];
    atoms_.incr = atoms[6];
    atoms_.timestamp_probe = atoms[7];
    for (std::size_t i = 0; i < kReadProperties; ++i) atoms_.read_properties[i] = atoms[8 + i];
  }

  // ---- events ----------------------------------------------------------------------------------

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer_request(event.xselectionrequest);
        break;
      case SelectionClear:
        // A clear older than the current ownership belongs to an earlier one.
        if (event.xselectionclear.window == window_ && event.xselectionclear.selection == atoms_.clipboard &&
            event.xselectionclear.time >= owned_since_) {
          // Piecewise transfers under way keep their own reference to the data, so they can still
          // finish after the offer is gone.
          owned_.reset();
        }
        break;
      case PropertyNotify:
        // Only deletions ask for more. Our own writes to the property are notified as new values,
        // and reacting to those would overwrite a piece before the other client took it.
        if (event.xproperty.state == PropertyDelete)
          continue_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // Waits for the event `match` accepts, serving the others meanwhile, until the owner has been
  // silent for `read_silence`.
  template <class Match>
  std::expected<XEvent, std::string> wait_for(Match match) {
    // Fixed once per call, so unrelated events served meanwhile do not extend the wait. A
    // piecewise read calls this anew for each piece and so gets the full time every time.
    const auto deadline = SteadyClock::now() + options_.read_silence;
    for (;;) {
      while (!connection_->lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // The match is tried first, and an event it accepts goes to the caller without passing
        // through handle.
        if (match(event)) return event;
        handle(event);
      }
      if (connection_->lost()) return std::unexpected(std::string(kLostText));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        return std::unexpected(
            fmt::format("the clipboard owner did not answer within {} ms", options_.read_silence.count()));
      }
      // Reached only with an empty queue; polling while events were still queued could sleep
      // although the answer is already here.
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      // An interrupted or timed-out poll just goes round again, where the remaining time is
      // computed afresh and the deadline decides.
      if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("poll failed: errno {}", errno));
    }
  }

  // ---- owning ----------------------------------------------------------------------------------

  // A server timestamp, from the notification of an empty append to a property of our window.
  std::expected<Time, std::string> server_time() {
    // Appending zero bytes leaves the property's value as it is but still produces the
    // notification that carries the time.
    XChangeProperty(display_, window_, atoms_.timestamp_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    auto event = wait_for([&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ &&
             e.xproperty.atom == atoms_.timestamp_probe;
    });
    if (!event) return std::unexpected(event.error());
    return event->xproperty.time;
  }

  std::expected<void, std::string> own(Offer offer) {
    if (connection_->lost()) return std::unexpected(std::string(kLostText));
    // Requests that arrive during this wait are still answered from the previous offer, since
    // owned_ changes only once the new ownership is confirmed.
    const auto time = server_time();
    if (!time) return std::unexpected(time.error());
    XSetSelectionOwner(display_, atoms_.clipboard, window_, *time);
    // The server sends no answer to XSetSelectionOwner and ignores a claim with an outdated time,
    // so asking for the owner is the way to learn whether it worked.
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
      owned_.reset();
      if (connection_->lost()) return std::unexpected(std::string(kLostText));
      return std::unexpected(std::string("the X server did not hand the clipboard over"));
    }
    owned_ = std::move(offer);
    // The time of the claim itself, against which the times of later requests and clears are
    // compared.
    owned_since_ = *time;
    return {};
  }

  std::vector<Atom> offered_targets() const {
    // Needs owned_ to be set, as data_for does; answer_request checks that before it calls either.
    std::vector<Atom> list{atoms_.targets};
    if (owned_->text) {
      list.push_back(atoms_.utf8_string);
      list.push_back(atoms_.text_plain_utf8);
    }
    if (owned_->html) list.push_back(atoms_.text_html);
    if (owned_->png) list.push_back(atoms_.image_png);
    return list;
  }

  std::shared_ptr<const std::string> data_for(Atom target) const {
    // Both names stand for the same UTF-8 text, so clients that know only one of them get it too.
    if (target == atoms_.utf8_string || target == atoms_.text_plain_utf8) return owned_->text;
    if (target == atoms_.text_html) return owned_->html;
    if (target == atoms_.image_png) return owned_->png;
    return nullptr;
  }

  void answer_request(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    // None is a refusal and stays so unless a branch below has written something. The reply is
    // sent either way, so a refused client need not wait for a timeout.
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    // Obsolete clients name no property: the target doubles as one.
    const Atom property = request.property == None ? request.target : request.property;
    // A request made before this ownership began was meant for an earlier owner. CurrentTime names
    // no moment, so it is accepted.
    const bool current = request.time == CurrentTime || request.time >= owned_since_;
    if (owned_ && request.selection == atoms_.clipboard && request.owner == window_ && current) {
      if (request.target == atoms_.targets) {
        const auto list = offered_targets();
        // Xlib expects 32-bit property data as an array of long, whatever the size of a long is.
        std::vector<long> values(list.begin(), list.end());
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        reply.xselection.property = property;
      } else if (auto data = data_for(request.target)) {
        // Data of exactly piece_size_ bytes still goes in one request; one byte more makes it a
        // piecewise transfer.
        if (data->size() > piece_size_) {
          start_transfer(request.requestor, property, request.target, std::move(data));
        } else {
          XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()),
                          static_cast<int>(data->size()));
        }
        reply.xselection.property = property;
      }
    }
    // Sent after the property is written, since the other client reads the property as soon as
    // this arrives.
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  void start_transfer(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    // The requestor's deletions of the property pace the pieces.
    XSelectInput(display_, requestor, PropertyChangeMask);
    // The first value has the type INCR and carries the total size. The deletions are selected
    // before it is written, so the one that starts the transfer cannot be missed.
    const long size = static_cast<long>(data->size());
    XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // A client that reuses a property starts over: the old entry has to go, or continue_transfer
    // would find it first and send pieces of the old data.
    std::erase_if(transfers_,
                  [&](const auto& t) { return t.requestor == requestor && t.property == property; });
    transfers_.push_back(OutgoingTransfer{requestor, property, type, std::move(data), 0, SteadyClock::now()});
  }

  void continue_transfer(Window requestor, Atom property) {
    const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& t) {
      return t.requestor == requestor && t.property == property;
    });
    // Deletions of properties without a transfer end here, including those this client makes in
    // its own window while reading.
    if (it == transfers_.end()) return;
    const std::size_t left = it->data->size() - it->offset;
    // With 250 bytes and pieces of 100, successive deletions are answered with 100, 100, 50 and 0
    // bytes, and the last one ends the transfer.
    const std::size_t piece = std::min(left, piece_size_);
    XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(piece));
    it->offset += piece;
    it->last_progress = SteadyClock::now();
    // The empty piece that ends the transfer has just been written.
    if (piece == 0) finish_transfer(it);
    XFlush(display_);
  }

  void finish_transfer(std::vector<OutgoingTransfer>::iterator it) {
    // Copied first, because erasing the transfer invalidates the iterator it is read through.
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const auto& t) { return t.requestor == requestor; });
    // The event mask belongs to the window, not to one transfer, so it is cleared only when no
    // other transfer to that window still needs its deletions.
    if (!more) XSelectInput(display_, requestor, NoEventMask);
  }

  void drop_stalled_transfers() {
    const auto now = SteadyClock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_progress >= options_.send_stall) {
        finish_transfer(it);
        // Erasing invalidates the iterator, so the scan starts over; it ends because every restart
        // leaves one transfer fewer.
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- reading ---------------------------------------------------------------------------------

  template <class Own>
  std::expected<std::optional<std::string>, std::string> read_target(Atom target, Own own_copy) {
    if (connection_->lost()) return std::unexpected(std::string(kLostText));
    // A clear that already arrived must count before we decide whose data to read.
    serve();
    const Window owner = XGetSelectionOwner(display_, atoms_.clipboard);
    if (connection_->lost()) return std::unexpected(std::string(kLostText));
    if (owner == None) return std::nullopt;
    // Asking ourselves would wait for an answer only this thread could give.
    if (owner == window_) {
      // The server can still name our window when nothing is offered any more; that reads as an
      // empty clipboard.
      if (!owned_) return std::nullopt;
      auto data = own_copy(*owned_);
      if (!data) return std::nullopt;
      return std::optional<std::string>(*data);
    }
    // Successive reads use properties 0, 1, 2, 3 and then 0 again, so a late answer shares a
    // property only with every fourth read after it.
    const Atom property = atoms_.read_properties[next_read_property_++ % kReadProperties];
    // Removes what an earlier, abandoned read may have left there, so that it is not taken for
    // this answer.
    XDeleteProperty(display_, window_, property);
    XConvertSelection(display_, atoms_.clipboard, target, property, window_, CurrentTime);
    XFlush(display_);
    // A refusal names no property, so it is recognised by its target instead.
    auto notify = wait_for([&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ &&
             e.xselection.selection == atoms_.clipboard &&
             (e.xselection.property == property ||
              (e.xselection.property == None && e.xselection.target == target));
    });
    if (!notify) return std::unexpected(notify.error());
    if (notify->xselection.property == None) return std::nullopt;
    auto value = take_property(property);
    if (!value) return std::unexpected(value.error());
    // Taking the INCR value has also deleted it, which tells the owner to write the first piece.
    if (value->type == atoms_.incr) return read_pieces(property, target);
    // Some owners answer every target with their one content under its own type: that is no
    // content of the target asked for.
    if (value->type != target) return std::nullopt;
    // A matching type does not guarantee bytes: with 16-bit or 32-bit items the value would not be
    // plain text or image data.
    if (value->format != 8) {
      return std::unexpected(fmt::format("the clipboard owner answered with {}-bit data", value->format));
    }
    return std::optional<std::string>(std::move(value->bytes));
  }

  // The pieces of an INCR transfer: each new value of the property is one, taken by deleting it,
  // until an empty one.
  std::expected<std::optional<std::string>, std::string> read_pieces(Atom property, Atom target) {
    std::string data;
    bool typed = false;
    for (;;) {
      // Only new values count, because taking a piece deletes the property and that is notified as
      // well.
      auto event = wait_for([&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!event) return std::unexpected(event.error());
      auto piece = take_property(property);
      if (!piece) return std::unexpected(piece.error());
      if (piece->bytes.empty()) {
        // When the end comes before any piece, typed is still false, and the transfer reads as no
        // content instead of an empty string.
        if (!typed) return std::nullopt;
        return std::optional<std::string>(std::move(data));
      }
      typed = piece->type == target;
      // Written as a subtraction that cannot wrap, since data stays within the limit. With a limit
      // of 100 and 70 bytes held, a piece of 30 fits and one of 31 fails.
      if (piece->bytes.size() > options_.max_transfer - data.size()) {
        return std::unexpected(fmt::format("the clipboard holds more than {} bytes", options_.max_transfer));
      }
      data += piece->bytes;
    }
  }

  // Reads and deletes a property of our window (whole, or fails when it is over the transfer limit).
  std::expected<PropertyValue, std::string> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // Lengths are asked for in 4-byte units, with one more than the division gives: a limit of
    // 1000 asks for 251 units, so a value of exactly 1000 bytes is read whole.
    const long words = static_cast<long>(std::min<std::size_t>(options_.max_transfer / 4 + 1, LONG_MAX));
    // True deletes the property only when nothing is left beyond the part read, so an oversized
    // value stays behind and is deleted separately below.
    const int status = XGetWindowProperty(display_, window_, property, 0, words, True, AnyPropertyType, &type,
                                          &format, &items, &after, &raw);
    if (connection_->lost()) {
      // The buffer belongs to Xlib and has to be released with XFree on this early way out too.
      if (raw) XFree(raw);
      return std::unexpected(std::string(kLostText));
    }
    if (status != Success) return std::unexpected(std::string("the clipboard owner's answer cannot be read"));
    PropertyValue value;
    value.type = type;
    value.format = format;
    if (raw) {
      // Xlib hands 32-bit items back as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      // Three 32-bit items take 24 bytes here where a long has 8 bytes, although the server counts
      // them as 12.
      value.bytes.assign(reinterpret_cast<const char*>(raw), items * unit);
      XFree(raw);
    }
    if (after > 0) {
      XDeleteProperty(display_, window_, property);
      return std::unexpected(fmt::format("the clipboard holds more than {} bytes", options_.max_transfer));
    }
    return value;
  }

  // The clipboard thread makes, uses and destroys it.
  common::ThreadChecker thread_;
  // Has to stay ahead of display_, which is initialised from it. It also outlives the destructor's
  // body, which still needs the connection to destroy the window.
  std::unique_ptr<XConnection> connection_;
  Display* display_;
  ClipboardOptions options_;
  Atoms atoms_;
  Window window_ = None;
  // At least 1, because a size of 0 would make the first piece empty and end a transfer before any
  // data was sent.
  std::size_t piece_size_ = 1;
  std::optional<Offer> owned_;
  // Meaningful only while owned_ is set. With 1000 here, a clear stamped 900 is ignored and a
  // request stamped 900 is refused.
  Time owned_since_ = CurrentTime;
  std::vector<OutgoingTransfer> transfers_;
  std::size_t next_read_property_ = 0;
};

}  // namespace

std::string_view kind_text(ClipboardErrorKind) {
  return "";
}

std::expected<std::unique_ptr<Clipboard>, ClipboardError> Clipboard::create(const ClipboardOptions& options) {
  // Opening the connection is the only step whose failure is reported from here; later trouble
  // shows up in the results of reads and writes, or through lost.
  auto connection = XConnection::open(options.display);
  if (!connection) return common::fail(ClipboardErrorKind::kUnavailable, connection.error().text());
  return std::make_unique<X11Clipboard>(std::move(*connection), options);
}

}  // namespace velkor::platform
