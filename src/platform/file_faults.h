// Test seam of the file layer: a hook consulted before every write, seek and
// sync of a File, and before every rename and removal of a file. Crash and
// full-disk tests use it to fail an operation or to cut the process off at an
// exact point; production code never installs one.
#ifndef CAPMUX_PLATFORM_FILE_FAULTS_H_
#define CAPMUX_PLATFORM_FILE_FAULTS_H_

namespace capmux::platform {

enum class FileOperation { kWrite, kSeek, kSync, kRename, kRemove };

// Returns 0 to let the operation run, or an errno value to fail it with.
using FileFaultHook = int (*)(FileOperation operation, void* context);

// Installs hook (null removes it). Not synchronised with running file
// operations: install it before the files are used.
void SetFileFaultHook(FileFaultHook hook, void* context);

// The hook's verdict for one operation: 0 when no hook is installed.
int CheckFileFault(FileOperation operation);

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_FILE_FAULTS_H_
