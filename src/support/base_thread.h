// BaseThread: the base of every worker thread of the module. A derived class
// supplies the body by overriding Run, which must poll StopRequested() after
// each unit of work. Start, Stop and the destructor belong to the owner's
// thread; only Run executes on the worker.
//
// A derived class whose Run touches its own members must call Stop() at the
// top of its destructor: by the time ~BaseThread runs, those members are gone.
#ifndef CAPMUX_SUPPORT_BASE_THREAD_H_
#define CAPMUX_SUPPORT_BASE_THREAD_H_

#include <atomic>

#include "platform/event.h"
#include "platform/thread.h"

namespace capmux {

class BaseThread {
 public:
  enum State : int { kNeverStarted = 0, kRunning = 1, kFinished = 3 };

  BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;
  virtual ~BaseThread();

  // Starts the worker. False when it already runs or no thread could be made.
  bool Start();
  // Asks the worker to end and waits until it has.
  void Stop();

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

 protected:
  // The worker body. The default only waits for the stop request.
  virtual void Run();
  // Zero-timeout test of the stop event.
  bool StopRequested() { return stopEvent_.WaitFor(std::chrono::milliseconds(0)); }
  // Called on the owner's thread right after the stop event is set, so that a
  // worker waiting for work can be woken at once instead of at its next
  // timeout.
  virtual void OnStopRequested() {}

 private:
  void ThreadProc();
  void StopAndJoin();

  platform::Thread thread_;
  bool joined_ = true;  // owner thread only
  // Both start signalled, so a worker that never started is never waited for.
  platform::Event stopEvent_{platform::Event::ResetMode::kManual, true};
  platform::Event doneEvent_{platform::Event::ResetMode::kManual, true};
  std::atomic<int> state_{kNeverStarted};
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_BASE_THREAD_H_
