#include <windows.h>
#include <objbase.h>
#include <process.h>

#include <memory>
#include <new>

#include "platform/thread.h"

namespace capmux::platform {
namespace {

unsigned __stdcall ThreadProc(void* context) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  // The module is a COM server: its threads live in the multithreaded
  // apartment. The body runs even if COM refuses; it needs no COM call.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (*body)();
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

}  // namespace

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  if (handle_ != nullptr) return false;
  if (ThreadStartFailsForTesting()) return false;
  std::unique_ptr<std::function<void()>> context;
  try {
    context = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // _beginthreadex rather than CreateThread: the body uses the C runtime.
  // The new thread owns the body once it exists.
  const uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, context.get(), 0, nullptr);
  if (handle == 0) return false;
  context.release();
  handle_ = reinterpret_cast<void*>(handle);
  return true;
}

void Thread::Join() {
  if (handle_ == nullptr) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

void SleepFor(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(duration.count() < 0 ? 0 : duration.count()));
}

// Windows has no counterpart of giving up wakeup preemption alone: a lower
// priority would let a busy host starve the writer, and background mode would
// slow its disk writes too. The thread keeps its normal priority.
void MarkCurrentThreadAsBackground() {}

}  // namespace capmux::platform
