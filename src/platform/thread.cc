/*
 * Keeps a process-wide atomic countdown: each check decrements it while it is positive, and the
 * call that takes it from 1 to 0 fails.
 */
#include "platform/thread.h"

#include <atomic>

namespace capmux::platform {
namespace {

std::atomic<int> startsBeforeFailure{0};

}  // namespace

void FailThreadStartForTesting(int which) { startsBeforeFailure.store(which); }

bool ThreadStartFailsForTesting() {
  return startsBeforeFailure.load(std::memory_order_relaxed) > 0 && startsBeforeFailure.fetch_sub(1) == 1;
}

}  // namespace capmux::platform
