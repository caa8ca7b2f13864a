/*
 * Keeps the installed fault hook and its context in atomics; CheckFileFault asks the hook, or
 * answers 0 when none is installed.
 */
#include "platform/file_faults.h"

#include <atomic>

namespace capmux::platform {
namespace {

std::atomic<FileFaultHook> faultHook{nullptr};
std::atomic<void*> faultContext{nullptr};

}  // namespace

void SetFileFaultHook(FileFaultHook hook, void* context) {
  faultContext.store(context, std::memory_order_relaxed);
  // The context is stored first and the hook last with release, so a reader that acquires the hook
  // also sees its context.
  faultHook.store(hook, std::memory_order_release);
}

int CheckFileFault(FileOperation operation) {
  const FileFaultHook hook = faultHook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(operation, faultContext.load(std::memory_order_relaxed));
}

}  // namespace capmux::platform
