// A waitable event with manual or automatic reset, in the manner of a Win32
// event: Set wakes waiters; an auto-reset event lets exactly one wait succeed
// per Set, a manual-reset event stays signalled until Reset.
#ifndef CAPMUX_PLATFORM_EVENT_H_
#define CAPMUX_PLATFORM_EVENT_H_

#include <chrono>

#if defined(_WIN32)
#include <atomic>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace capmux::platform {

class Event {
 public:
  enum class ResetMode { kManual, kAuto };

  Event(ResetMode mode, bool initiallySignalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
#if defined(_WIN32)
  ~Event();
#endif

  void Set();
  void Reset();

  // True when the event was signalled within the timeout (an auto-reset event
  // is then consumed). A zero timeout only tests it.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

 private:
  const ResetMode mode_;
#if defined(_WIN32)
  void* handle_;  // the system's event
  // A manual-reset event's state, mirrored so that a zero timeout is a flag
  // test: a worker polls its stop request after every packet.
  std::atomic<bool> signalled_;
#else
  std::mutex mutex_;
  std::condition_variable signalled_cv_;
  bool signalled_;
#endif
};

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_EVENT_H_
