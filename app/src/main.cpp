// velkor-desktop: the desktop agent. Records panics in the log, then runs the application (its
// window, tray and compute supervisor) until it is quit.
#include <string>
#include <vector>

#include "startup/application.h"
#include "startup/panic_hooks.h"

int main(int argc, char** argv) {
  velkor::app::install_panic_hooks();
  std::vector<std::string> arguments(argv, argv + argc);
  return velkor::app::run_application(std::move(arguments));
}
