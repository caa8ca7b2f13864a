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

// Sleeps the calling thread.
void SleepFor(std::chrono::milliseconds duration);

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_THREAD_H_
