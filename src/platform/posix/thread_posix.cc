#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "platform/thread.h"

namespace capmux::platform {

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  if (ThreadStartFailsForTesting()) return false;
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void MarkCurrentThreadAsBackground() {
#if defined(__linux__)
  // SCHED_BATCH keeps the thread's share of the processor but gives up
  // wakeup preemption; failure only loses that refinement.
  sched_param parameters{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
#endif
}

}  // namespace capmux::platform
