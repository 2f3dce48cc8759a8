// The CLIPBOARD selection on a private Xvfb, with xclip as the other X client: what this client
// offers reads back in every target, large data crosses in pieces both ways, and a silent owner
// costs a read, not the clipboard.

#include "platform/clipboard.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/eventually.h"
#include "testing/scratch_dir.h"
#include "testing/xclip.h"
#include "testing/xvfb_server.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

// True when a read succeeded with `want` (nothing: the clipboard held no such content).
bool clipboard_read_is(const std::expected<std::optional<std::string>, ClipboardError>& read,
                       const std::optional<std::string>& want) {
  return read.has_value() && *read == want;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::XvfbServer::start(640, 480);
    ASSERT_TRUE(server) << server.error();
    xvfb_ = std::move(*server);
    clipboard_ = make_clipboard();
    ASSERT_TRUE(clipboard_);
  }

  std::unique_ptr<Clipboard> make_clipboard(std::chrono::milliseconds silence = 5s) {
    ClipboardOptions options;
    options.display = xvfb_->display();
    options.read_silence = silence;
    auto clipboard = Clipboard::create(options);
    if (!clipboard) ADD_FAILURE() << clipboard.error().text();
    return clipboard ? std::move(*clipboard) : nullptr;
  }

  // Serves our selection for a moment, as the clipboard thread would between its requests.
  void serve_a_moment() {
    pollfd pfd{clipboard_->wait_fd(), POLLIN, 0};
    ::poll(&pfd, 1, 5);
    clipboard_->serve();
  }

  std::string read_with_xclip(const std::string& target) {
    auto out = testing::xclip_read(xvfb_->display(), target, [this] { serve_a_moment(); });
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::string();
  }

  testing::ChildProcess offer_with_xclip(const std::string& target, const std::string& content) {
    const auto file = scratch_ / "offer";
    std::ofstream(file, std::ios::binary) << content;
    auto xclip = testing::xclip_offer(xvfb_->display(), target, file);
    if (!xclip) throw std::runtime_error(xclip.error());
    return std::move(*xclip);
  }

  // Waits until reading `read` gives `expected` (xclip takes the selection when it is ready).
  template <class Read>
  bool reads_back(Read read, const std::string& expected) {
    return testing::eventually([&] {
      auto got = read();
      return got && *got && **got == expected;
    });
  }

  testing::ScratchDir scratch_{"clipboard-x11"};
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(ClipboardX11Test, TextWithHtmlReadsBackInEveryTargetAndFromOurOwnCopy) {
  ASSERT_TRUE(clipboard_->write_text("héllo €", "<b>héllo</b>"));
  EXPECT_EQ(read_with_xclip("UTF8_STRING"), "héllo €");
  EXPECT_EQ(read_with_xclip("text/plain;charset=utf-8"), "héllo €");
  EXPECT_EQ(read_with_xclip("text/html"), "<b>héllo</b>");
  const auto targets = read_with_xclip("TARGETS");
  for (const char* target : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "text/html"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  }
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  // Asking ourselves would hang: our own copy answers.
  EXPECT_TRUE(clipboard_read_is(clipboard_->read_text(), "héllo €"));
  EXPECT_TRUE(clipboard_read_is(clipboard_->read_png(), std::nullopt));
}

TEST_F(ClipboardX11Test, FiveMebibytesCrossInPiecesBothWays) {
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(clipboard_->write_text(big, {}));
  EXPECT_EQ(read_with_xclip("UTF8_STRING"), big);

  std::string other = big;
  other[0] = 'Z';
  auto xclip = offer_with_xclip("UTF8_STRING", other);
  EXPECT_TRUE(reads_back([&] { return clipboard_->read_text(); }, other));
  xclip.stop();
}

TEST_F(ClipboardX11Test, AnImageCrossesAsItsPngFileBothWays) {
  const std::string ours = "\x89PNG ours";
  ASSERT_TRUE(clipboard_->write_png(ours));
  EXPECT_EQ(read_with_xclip("image/png"), ours);
  EXPECT_TRUE(clipboard_read_is(clipboard_->read_text(), std::nullopt));

  const std::string theirs = "\x89PNG theirs";
  auto xclip = offer_with_xclip("image/png", theirs);
  EXPECT_TRUE(reads_back([&] { return clipboard_->read_png(); }, theirs));
  // xclip offers no text beside its image.
  EXPECT_TRUE(clipboard_read_is(clipboard_->read_text(), std::nullopt));
  xclip.stop();
  // Its owner gone, the clipboard is empty.
  EXPECT_TRUE(testing::eventually([&] { return clipboard_read_is(clipboard_->read_png(), std::nullopt); }));
}

TEST_F(ClipboardX11Test, ASilentOwnerCostsAReadNotTheClipboard) {
  Display* silent = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);

  auto impatient = make_clipboard(200ms);
  ASSERT_TRUE(impatient);
  const auto read = impatient->read_text();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ClipboardErrorKind::kTransferFailed);
  EXPECT_EQ(read.error().text(), "the clipboard owner did not answer within 200 ms");
  // Still usable: it takes the selection over and answers from its own copy.
  ASSERT_TRUE(impatient->write_text("after", {}));
  EXPECT_TRUE(clipboard_read_is(impatient->read_text(), "after"));
  XCloseDisplay(silent);
}

TEST_F(ClipboardX11Test, ALostServerFailsReadsAndWritesWithoutEndingTheProcess) {
  xvfb_->kill();
  EXPECT_TRUE(testing::eventually([&] {
    serve_a_moment();
    return clipboard_->lost();
  }));
  EXPECT_EQ(clipboard_->wait_fd(), -1);
  EXPECT_FALSE(clipboard_->read_text().has_value());
  EXPECT_FALSE(clipboard_->write_text("x", {}).has_value());
}

}  // namespace
}  // namespace velkor::platform
