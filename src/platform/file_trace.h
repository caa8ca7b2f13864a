// Test seam of the file layer: a hook told of every change a File or a file
// operation makes on disk, after it succeeded, with the bytes written. The
// power-loss tests record real recordings with it and rebuild from the trace
// what a power cut could leave at any point; production code never installs
// one, and without a hook tracing costs one atomic load an operation.
#ifndef CAPMUX_PLATFORM_FILE_TRACE_H_
#define CAPMUX_PLATFORM_FILE_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace capmux::platform {

enum class TracedOperation {
  kCreate,           // path now names an empty file (created, or an old one emptied)
  kWrite,            // size bytes at offset, through the file's position
  kGatheredWrite,    // the same for a gathered write (the pieces one after another)
  kPositionedWrite,  // the same for a write at an offset that leaves the position
  kTruncate,         // the file cut (or grown) to offset bytes
  kSync,             // the file's data flushed to the disk
  kRename,           // target now names the file path named (replacing any), path nothing
  kRemove,           // path no longer names a file
  kSyncFolder,       // the folder path's entries (creates, renames, removals) flushed to the disk
};

struct TracedFileOperation {
  TracedOperation operation = TracedOperation::kWrite;
  std::wstring_view path;    // the file (as opened), the folder, or a rename's source
  std::wstring_view target;  // a rename's new name
  int64_t offset = 0;
  const void* data = nullptr;
  size_t size = 0;
};

// Called on the thread that made the change, possibly several at once.
using FileTraceHook = void (*)(const TracedFileOperation& operation, void* context);

// Installs hook (null removes it). Install it before the files are used.
void SetFileTraceHook(FileTraceHook hook, void* context);
bool FileTracing();
void TraceFileOperation(const TracedFileOperation& operation);
// The same for an operation that writes no bytes.
void TraceFileOperation(TracedOperation operation, std::wstring_view path, std::wstring_view target = {},
                        int64_t offset = 0);

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_FILE_TRACE_H_
