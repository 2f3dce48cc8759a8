#pragma once

namespace velkor::app {

// First step of the process: every panic, on any thread or task, ends in one record under the log
// target `panic` and an abort. Installs the std::terminate handler and the run time's handler for
// detached tasks and guarded threads.
void install_panic_hooks();

}  // namespace velkor::app
