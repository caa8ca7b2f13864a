// The tool's road into libcapmux.so (capmux.dll), the same a host takes: the
// public header, DllGetClassObject and CaptureFixMP4File. Also keeps the
// library's log lines off the terminal (CAPMUX_LOG=1 passes them through)
// so that a failing command can quote the one that says why.
#ifndef CAPMUX_TOOLS_CAPMUX_MODULE_H_
#define CAPMUX_TOOLS_CAPMUX_MODULE_H_

#include <cstdint>
#include <string>

#include "capture/capmux.h"
#include "com_ptr.h"

namespace capmux::tool {

// Installs the log callback for the life of the object (one per process).
class LibraryLog {
 public:
  LibraryLog();
  ~LibraryLog();
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // Forgets the reason kept so far; called before each library call whose
  // failure is to be explained.
  static void ForgetReason();
  // The last log line since ForgetReason that says why the library refused
  // (an "Error: " line or a refusal of the repair), or empty.
  static std::string Reason();
};

// A UTF-8 path as the module takes it (UTF-32 on Linux, UTF-16 on Windows). Throws
// ToolError for bytes that are not well-formed UTF-8 (utf8.h).
std::wstring WidePath(const std::string& path);

// A muxer for `type` writing `path`, with its streams still to add. Throws
// ToolError.
ComPtr<ICaptureMultiplexer> CreateMuxer(uint32_t type, const std::string& path);

// Repairs a cut-off recording through the module's export. Returns the
// library's reason when it refused (LibraryLog::Reason), else empty.
std::string FixRecording(const std::string& path);

// Creates (truncates) `path` for writing, or throws ToolError naming it and
// the reason, so that an unwritable output fails before any work is done.
void CheckWritable(const std::string& path);

// "CMP4", "SMP4" or, with allowWav, "WAV" (also "WAV ") as the module's
// output type; throws UsageError for anything else.
uint32_t ParseOutputType(const std::string& text, bool allowWav);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_MODULE_H_
