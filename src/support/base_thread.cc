#include "support/base_thread.h"

namespace capmux {

BaseThread::BaseThread() = default;

BaseThread::~BaseThread() {
  StopAndJoin();
  // A worker that had already finished was not waited for by Stop.
  thread_.Join();
  joined_ = true;
  state_.store(kNeverStarted, std::memory_order_release);
}

bool BaseThread::Start() {
  if (state() == kRunning) return false;
  stopEvent_.Reset();
  doneEvent_.Reset();
  thread_.Join();  // the previous run has returned; release its thread
  // Running is published before the thread exists, so a body that returns at
  // once cannot have its kFinished overwritten.
  state_.store(kRunning, std::memory_order_release);
  if (!thread_.Start([this] { ThreadProc(); })) {
    state_.store(kNeverStarted, std::memory_order_release);
    stopEvent_.Set();
    doneEvent_.Set();
    return false;
  }
  joined_ = false;
  platform::SleepFor(std::chrono::milliseconds(1));
  return true;
}

void BaseThread::Stop() { StopAndJoin(); }

void BaseThread::StopAndJoin() {
  if (state() == kRunning) {
    stopEvent_.Set();
    OnStopRequested();
  }
  if (state() == kRunning) {
    doneEvent_.Wait();
    thread_.Join();
    joined_ = true;
  }
}

void BaseThread::Run() { stopEvent_.Wait(); }

void BaseThread::ThreadProc() {
  // Workers write to disk for host threads that must never wait for them.
  platform::MarkCurrentThreadAsBackground();
  Run();
  doneEvent_.Set();
  state_.store(kFinished, std::memory_order_release);
}

}  // namespace capmux
