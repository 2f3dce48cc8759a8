// The engine's container events as change signals.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

ChangeStream ContainerExecutor::changes() {
  return notifier_.subscribe();
}

}  // namespace velkor::compute_core::container
