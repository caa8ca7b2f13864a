// The tool on Windows: UTF-16 paths and command line, the console, Ctrl-C.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform.h"
#include "tool_error.h"
#include "utf8.h"

namespace capmux::tool {

namespace {

// Set by the console handler, which Windows runs on a separate thread, and read by Interrupted.
std::atomic<bool> interrupted{false};

// Closing the console window, logging off or shutting down ends the process
// as soon as the handler returns (or a few seconds later): it waits for the
// recording to be finished first, which the guard's end tells it.
std::mutex finishedMutex;
std::condition_variable finishedChanged;
// Set once, in the guard's destructor; the handler blocks on it for close, logoff and shutdown
// events.
bool finished = false;

// Every event sets the flag. Ctrl-C and Ctrl-Break return at once, while the other events keep the
// handler waiting until the guard ends. Returning TRUE marks the event handled, so Ctrl-C does not
// end the process.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  interrupted = true;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    std::unique_lock lock(finishedMutex);
    finishedChanged.wait(lock, [] { return finished; });
  }
  return TRUE;
}

struct LocalFreeDeleter {
  // The array from CommandLineToArgvW is freed with LocalFree, as that API requires.
  void operator()(LPWSTR* p) const { LocalFree(p); }
};

std::wstring WideFromUtf8(const std::string& path) {
  std::optional<std::wstring> wide = DecodeUtf8(path);
  if (!wide) throw ToolError("the path '" + Printable(path) + "' is not valid UTF-8");
  return *std::move(wide);
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  // If the wide command line cannot be split, argv's code-page bytes are used as they are.
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name, as the POSIX side does.
  for (int i = 1; i < count; ++i) args.push_back(EncodeUtf8(wide.get()[i]));
  return args;
}

ConsoleSession::ConsoleSession() {
  const UINT codePage = GetConsoleOutputCP();
  // The old code page is kept only when it was actually changed, so the destructor restores only
  // what was set; a zero page is left alone.
  if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) outputCodePage_ = codePage;
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Fails when stderr is not a console, leaving errorConsoleModeSet_ false and nothing to restore.
  if (GetConsoleMode(error, &mode) && SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    errorConsoleMode_ = mode;
    errorConsoleModeSet_ = true;
  }
}

ConsoleSession::~ConsoleSession() {
  if (outputCodePage_ != 0) SetConsoleOutputCP(outputCodePage_);
  if (errorConsoleModeSet_) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), errorConsoleMode_);
}

const char kPathSeparators[] = "\\/";

// Throws ToolError for invalid UTF-8, and StatPath and TryOpen throw it the same way rather than
// returning an errno.
std::filesystem::path FsPath(const std::string& path) { return WideFromUtf8(path); }

std::string Utf8Path(const std::filesystem::path& path) { return EncodeUtf8(path.native()); }

int StatPath(const std::string& path, bool& directory) {
  struct _stat64 st {};
  if (_wstat64(WideFromUtf8(path).c_str(), &st) != 0) return errno;
  directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  return 0;
}

int TryOpen(const std::string& path, Access access) {
  const std::wstring wide = WideFromUtf8(path);
  // _O_BINARY turns off text-mode translation, and _O_NOINHERIT keeps the handle out of child
  // processes.
  const int fd = access == Access::kRead
                     ? _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)
                     : _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                              _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
  _close(fd);
  return 0;
}

// A console answers GetConsoleMode; _isatty would also take the NUL device.
bool OutputIsTerminal() {
  DWORD mode = 0;
  // One mode variable serves both calls, because only the results matter.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
}

InterruptGuard::InterruptGuard() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

InterruptGuard::~InterruptGuard() {
  {
    std::lock_guard lock(finishedMutex);
    // Set under the mutex so that a handler waiting on the condition cannot miss the change.
    finished = true;
  }
  finishedChanged.notify_all();
  // The handler is removed only after the notification, so a handler already blocked is released
  // first.
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

bool InterruptGuard::Interrupted() { return interrupted; }

HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** object) {
  // capmux.dll is loaded with the program, which imports CaptureFixMP4File.
  static const DllGetClassObjectFn entry = [] {
    // Looked up once, at the first call, in the already loaded module; GetModuleHandleW does not
    // load it.
    const HMODULE module = GetModuleHandleW(L"capmux.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<DllGetClassObjectFn>(
                                   reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  }();
  // A missing module or export leaves entry null for good, so this and every later call throws.
  if (entry == nullptr) throw ToolError("capmux.dll has no DllGetClassObject");
  return entry(clsid, iid, object);
}

}  // namespace capmux::tool
