/*
 * The POSIX side of the platform interface. Paths pass through unchanged as UTF-8 bytes, and the
 * file checks use stat and open, returning errno. The interrupt guard installs a handler that only
 * sets an atomic flag, which Interrupted reads. ConsoleSession has nothing to do here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform.h"

namespace capmux::tool {

namespace {

std::atomic<bool> interrupted{false};

// The handler only sets the flag, so the process keeps running until code polling Interrupted
// stops.
void OnInterrupt(int) { interrupted = true; }

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Drops argv[0] and passes the bytes on without checking their UTF-8.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

const char kPathSeparators[] = "/";

std::filesystem::path FsPath(const std::string& path) { return path; }

std::string Utf8Path(const std::filesystem::path& path) { return path.string(); }

int StatPath(const std::string& path, bool& directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // directory is written only on success; after a failure the caller's value is left as it was.
  directory = S_ISDIR(st.st_mode);
  return 0;
}

int TryOpen(const std::string& path, Access access) {
  // With O_TRUNC, a write check empties an existing file.
  const int fd = access == Access::kRead ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                                         : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO); }

InterruptGuard::InterruptGuard() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

InterruptGuard::~InterruptGuard() {
  // Puts back default handling, so a later Ctrl-C or SIGTERM ends the process.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool InterruptGuard::Interrupted() { return interrupted; }

HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** object) {
  return DllGetClassObject(&clsid, &iid, object);
}

}  // namespace capmux::tool
