#include "platform/event.h"

namespace capmux::platform {

Event::Event(ResetMode mode, bool initiallySignalled)
    : mode_(mode), signalled_(initiallySignalled) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  if (mode_ == ResetMode::kManual) {
    signalled_cv_.notify_all();
  } else {
    signalled_cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A zero timeout is a test: no call into the kernel, which a worker polling
  // its stop request after every packet would otherwise pay each time.
  if (timeout.count() <= 0) {
    if (!signalled_) return false;
  } else if (!signalled_cv_.wait_for(lock, timeout, [this] { return signalled_; })) {
    return false;
  }
  if (mode_ == ResetMode::kAuto) signalled_ = false;
  return true;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_cv_.wait(lock, [this] { return signalled_; });
  if (mode_ == ResetMode::kAuto) signalled_ = false;
}

}  // namespace capmux::platform
