// A joinable thread handle. Creation failure is reported, never thrown. On
// Windows the thread is the system's own and has COM initialised (as a
// multithreaded apartment) for its whole life, as a COM server's workers must.
#ifndef CAPMUX_PLATFORM_THREAD_H_
#define CAPMUX_PLATFORM_THREAD_H_

#include <chrono>
#include <functional>
#if !defined(_WIN32)
#include <thread>
#endif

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
#if defined(_WIN32)
  bool IsAttached() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
#else
  bool IsAttached() const { return thread_.joinable(); }

 private:
  std::thread thread_;
#endif
};

// Test seam: the which-th call of Thread::Start from now on (1: the next)
// fails as if the system had no thread to give, so that tests reach that path.
void FailThreadStartForTesting(int which);
// Whether this start is one the seam fails (consumes the count).
bool ThreadStartFailsForTesting();

// Sleeps the calling thread.
void SleepFor(std::chrono::milliseconds duration);

// Marks the calling thread as background work: the scheduler does not let it
// preempt other threads when it wakes up. For workers that must never delay
// the threads that feed them.
void MarkCurrentThreadAsBackground();

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_THREAD_H_
