// A joinable thread handle. Creation failure is reported, never thrown.
#ifndef CAPMUX_PLATFORM_THREAD_H_
#define CAPMUX_PLATFORM_THREAD_H_

#include <functional>
#include <thread>

namespace capmux::platform {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs body on a new thread. False when no thread could be created or one
  // is still attached to this handle.
  bool Start(std::function<void()> body);
  // Waits for the thread to end; does nothing without a thread.
  void Join();
  bool IsAttached() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Test seam: the which-th call of Thread::Start from now on (1: the next)
// fails as if the system had no thread to give, so that tests reach that path.
void FailThreadStartForTesting(int which);

// Sleeps the calling thread.
void SleepFor(std::chrono::milliseconds duration);

// A pause for a spinning thread: eases the core without giving it up.
void CpuRelax();

// Marks the calling thread as background work: the scheduler does not let it
// preempt other threads when it wakes up. For workers that must never delay
// the threads that feed them.
void MarkCurrentThreadAsBackground();

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_THREAD_H_
