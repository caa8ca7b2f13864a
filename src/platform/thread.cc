#include "platform/thread.h"

#include <atomic>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace capmux::platform {

namespace {
std::atomic<int> startsBeforeFailure{0};
}  // namespace

void FailThreadStartForTesting(int which) { startsBeforeFailure.store(which); }

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  if (startsBeforeFailure.load(std::memory_order_relaxed) > 0 && startsBeforeFailure.fetch_sub(1) == 1) return false;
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

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace capmux::platform
