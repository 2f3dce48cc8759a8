#pragma once

// The one way the program brings the main window forward: shown, then restored from minimised, then
// given the keyboard focus. Any thread; failures are the shell's to drop.

namespace velkor::platform {
class AppShell;
}

namespace velkor::app {

void show_main_window(platform::AppShell& shell);

}  // namespace velkor::app
