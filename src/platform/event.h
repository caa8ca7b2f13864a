// A waitable event with manual or automatic reset, in the manner of a Win32
// event: Set wakes waiters; an auto-reset event lets exactly one wait succeed
// per Set, a manual-reset event stays signalled until Reset.
#ifndef CAPMUX_PLATFORM_EVENT_H_
#define CAPMUX_PLATFORM_EVENT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace capmux::platform {

class Event {
 public:
  enum class ResetMode { kManual, kAuto };

  Event(ResetMode mode, bool initiallySignalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();

  // True when the event was signalled within the timeout (an auto-reset event
  // is then consumed). A zero timeout only tests it.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

 private:
  const ResetMode mode_;
  std::mutex mutex_;
  std::condition_variable signalled_cv_;
  bool signalled_;
};

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_EVENT_H_
