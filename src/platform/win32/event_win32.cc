#include "platform/event.h"

#include <windows.h>

#include <algorithm>

namespace capmux::platform {

Event::Event(ResetMode mode, bool initiallySignalled)
    : mode_(mode),
      handle_(CreateEventW(nullptr, mode == ResetMode::kManual ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                           nullptr)),
      signalled_(initiallySignalled) {}

Event::~Event() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

void Event::Set() {
  signalled_.store(true, std::memory_order_release);
  SetEvent(handle_);
}

void Event::Reset() {
  signalled_.store(false, std::memory_order_release);
  ResetEvent(handle_);
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    // Manual reset: a flag test, no call into the kernel. Auto reset must
    // consume the signal, which only the system can do atomically.
    if (mode_ == ResetMode::kManual) return signalled_.load(std::memory_order_acquire);
    return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
  }
  // INFINITE is all ones; a finite wait stays below it.
  const auto milliseconds = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

void Event::Wait() { WaitForSingleObject(handle_, INFINITE); }

}  // namespace capmux::platform
