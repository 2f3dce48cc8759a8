/*
 * Reports a fatal error to the installed handler, if there is one, then ends the process even when
 * that handler returns.
 */
#include "runtime/panic.h"

#include <atomic>
#include <cstdlib>

namespace velkor::runtime {
namespace {

std::atomic<PanicHandler> installed_handler{nullptr};

}  // namespace

void set_panic_handler(PanicHandler handler) noexcept {
  installed_handler.store(handler);
}

void panic(std::exception_ptr error, std::source_location where) noexcept {
  if (PanicHandler handler = installed_handler.load()) handler(error, where);
  if (!error) std::terminate();
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Called while the exception is being handled, so a terminate handler can still inspect it.
    std::terminate();
  }
  std::abort();
}

}  // namespace velkor::runtime
