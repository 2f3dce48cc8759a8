/*
 * Makes three shell calls on the main window, with focus last, once it is shown.
 */
#include "tray/show_main_window.h"

#include "platform/app_shell.h"

namespace velkor::app {

void show_main_window(platform::AppShell& shell) {
  shell.show(platform::ShellWindow::kMain);
  shell.unminimize(platform::ShellWindow::kMain);
  shell.focus(platform::ShellWindow::kMain);
}

}  // namespace velkor::app
