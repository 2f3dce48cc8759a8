/*
 * Logs the exception a blocking job threw as a critical line and then ends the process.
 */
#include "supervisor/fatal_blocking_job.h"

#include <cstdlib>
#include <string>

#include "common/log.h"

namespace velkor::desktop_core {

void abort_after_blocking_panic(std::string_view what, const std::exception_ptr& error) {
  constexpr std::string_view kBlockingPanicTarget = "panic";
  std::string reason = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Exceptions not derived from `std::exception` keep the default text.
    reason = e.what();
  } catch (...) {
  }
  common::logger(kBlockingPanicTarget)->critical(common::log_fields(what, {{"message", reason}}));
  // Aborting runs no destructors, so lines still buffered would be lost.
  common::logger(kBlockingPanicTarget)->flush();
  std::abort();
}

}  // namespace velkor::desktop_core
