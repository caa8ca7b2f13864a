// What the tool needs of the system: one interface here, the system calls in
// platform_posix.cc and platform_win32.cc (CMake builds one of them). Paths
// are UTF-8 strings everywhere else in the tool.
#ifndef CAPMUX_TOOLS_CAPMUX_PLATFORM_H_
#define CAPMUX_TOOLS_CAPMUX_PLATFORM_H_

#include <filesystem>
#include <string>
#include <vector>

#include "capture/capmux.h"

namespace capmux::tool {

// The arguments after the program's name, in UTF-8. On Windows argv holds the
// ANSI code page, which loses what it cannot spell: they come from the wide
// command line instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// For its life, a Windows console shows the tool's UTF-8 text and draws the
// progress bar's control sequences; it is put back as it was afterwards.
// Nothing to do elsewhere.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

 private:
  unsigned outputCodePage_ = 0;     // to put back; 0 when unchanged
  unsigned long errorConsoleMode_ = 0;
  bool errorConsoleModeSet_ = false;
};

// The characters that end a folder name in a path, as the module splits its
// paths ("/", and on Windows also "\").
extern const char kPathSeparators[];

// A UTF-8 path as std::filesystem takes it, and back.
std::filesystem::path FsPath(const std::string& path);
std::string Utf8Path(const std::filesystem::path& path);

// Looks `path` up: 0, or the errno value of the failure. `directory` tells
// whether it names a folder.
int StatPath(const std::string& path, bool& directory);

enum class Access { kRead, kWrite };
// Opens `path` and closes it again: 0, or the errno value of the failure.
// kWrite creates the file or truncates it.
int TryOpen(const std::string& path, Access access);

// Both standard output and standard error are terminals.
bool OutputIsTerminal();

// For its life, Ctrl-C (and SIGTERM on POSIX; Ctrl-Break and closing the
// console window on Windows) asks the recording to stop instead of ending the
// process. Interrupted() tells whether one came.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  static bool Interrupted();
};

// The module's DllGetClassObject. Linked on POSIX; on Windows the system
// declares that name as ole32's, so it is taken from the loaded capmux.dll,
// as COM does. Throws ToolError when the module has none.
HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** object);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_PLATFORM_H_
