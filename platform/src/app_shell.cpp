/*
 * Maps a shell window to its text label, "main" unless kIndicator.
 */
#include "platform/app_shell.h"

namespace velkor::platform {

std::string_view shell_window_label(ShellWindow window) {
  return window == ShellWindow::kIndicator ? "indicator" : "main";
}

}  // namespace velkor::platform
