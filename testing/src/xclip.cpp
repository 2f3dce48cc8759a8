/*
 * Offers and reads the clipboard through xclip child processes. xclip_offer hands back the running
 * process, which serves the selection while it lives. xclip_read runs a second kind of xclip to
 * its end, collecting its output in a file of a scratch directory.
 */
#include "testing/xclip.h"

#include <fstream>
#include <iterator>

#include "testing/eventually.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

std::expected<ChildProcess, std::string> xclip_offer(const std::string& display, const std::string& target,
                                                     const std::filesystem::path& file) {
  ProcessOptions options;
  // -quiet keeps it in the foreground, so that its pid is the one that owns the selection.
  options.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
  options.env = {{"DISPLAY", display}};
  return ChildProcess::start(options);
}

std::expected<std::string, std::string> xclip_read(const std::string& display, const std::string& target,
                                                   const std::function<void()>& meanwhile,
                                                   std::chrono::milliseconds bound) {
  auto dir = ScratchDir::create("xclip");
  if (!dir) return std::unexpected(dir.error());
  ProcessOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-t", target, "-o"};
  options.env = {{"DISPLAY", display}};
  options.log_file = *dir / "out";
  auto xclip = ChildProcess::start(options);
  if (!xclip) return std::unexpected(xclip.error());
  // meanwhile runs before each check, about a millisecond apart, so a caller that owns the
  // selection can answer xclip from this same thread.
  const bool ended = eventually(
      [&] {
        meanwhile();
        return !xclip->running();
      },
      bound, std::chrono::milliseconds(1));
  if (!ended) {
    xclip->stop();
    return std::unexpected("xclip -o did not finish");
  }
  // Read only after xclip has ended, so the file is complete; binary mode keeps image data and
  // line ends unchanged.
  std::ifstream in(*dir / "out", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (xclip->exit_status()->code != 0) return std::unexpected("xclip -o failed: " + out);
  return out;
}

}  // namespace velkor::testing
