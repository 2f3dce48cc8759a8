/*
 * Installs the common panic hook and gives the run time common::report_panic as its handler.
 */
#include "startup/panic_hooks.h"

#include "common/panic.h"
#include "runtime/panic.h"

namespace velkor::app {

void install_panic_hooks() {
  common::install_panic_hook();
  runtime::set_panic_handler(&common::report_panic);
}

}  // namespace velkor::app
