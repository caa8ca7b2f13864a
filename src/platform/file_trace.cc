/*
 * Keeps the installed trace hook and its context in atomics and passes each traced operation to
 * the hook; with no hook a call costs one atomic load.
 */
#include "platform/file_trace.h"

#include <atomic>

namespace capmux::platform {
namespace {

std::atomic<FileTraceHook> traceHook{nullptr};
std::atomic<void*> traceContext{nullptr};

}  // namespace

void SetFileTraceHook(FileTraceHook hook, void* context) {
  traceContext.store(context, std::memory_order_relaxed);
  // The context goes first and the hook last with release, so a thread that acquires the hook also
  // sees its context.
  traceHook.store(hook, std::memory_order_release);
}

bool FileTracing() { return traceHook.load(std::memory_order_acquire) != nullptr; }

void TraceFileOperation(const TracedFileOperation& operation) {
  if (const FileTraceHook hook = traceHook.load(std::memory_order_acquire)) {
    hook(operation, traceContext.load(std::memory_order_relaxed));
  }
}

void TraceFileOperation(TracedOperation operation, std::wstring_view path, std::wstring_view target,
                        int64_t offset) {
  // Returns before building a record when no hook is installed.
  if (!FileTracing()) return;
  TracedFileOperation traced;
  traced.operation = operation;
  traced.path = path;
  traced.target = target;
  traced.offset = offset;
  TraceFileOperation(traced);
}

}  // namespace capmux::platform
