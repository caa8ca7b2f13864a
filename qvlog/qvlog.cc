#include "qvlog/qvlog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/text.h"

namespace {

// Messages beyond this many wide characters are cut; a log line that large is
// a bug in the caller, not something to allocate for.
constexpr size_t kMaxMessageLength = 64 * 1024;

struct Sink {
  std::shared_mutex mutex;  // shared while a callback runs, exclusive to replace it
  QV_LogCallback callback = nullptr;
  void* user = nullptr;
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

#if defined(_WIN32)
// The runtime's vswprintf cuts a long message without saying so: measure it
// first.
std::wstring Format(const wchar_t* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int needed = _vscwprintf(format, measure);
  va_end(measure);
  if (needed <= 0) return std::wstring();
  std::wstring message(std::min(static_cast<size_t>(needed), kMaxMessageLength), L'\0');
  va_list copy;
  va_copy(copy, args);
  _vsnwprintf(message.data(), message.size(), format, copy);
  va_end(copy);
  return message;
}

// "2026-12-13T08:15:02.123Z [thread id] "
std::string LinePrefix() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char prefix[64];
  const int length = snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%lu] ", now.wYear,
                              now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                              static_cast<unsigned long>(GetCurrentThreadId()));
  return std::string(prefix, static_cast<size_t>(length > 0 ? length : 0));
}

bool WriteToStandardErrorOnce(const char* bytes, size_t size, size_t* wrote) {
  const int result = _write(2, bytes, static_cast<unsigned>(std::min<size_t>(size, INT32_MAX)));
  if (result <= 0) return false;
  *wrote = static_cast<size_t>(result);
  return true;
}
#else
std::wstring Format(const wchar_t* format, va_list args) {
  std::vector<wchar_t> buffer(512);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    const int written = vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0) return std::wstring(buffer.data(), static_cast<size_t>(written));
    // vswprintf reports -1 both for a short buffer and for a bad format.
    if (buffer.size() >= kMaxMessageLength) return std::wstring(buffer.data());
    buffer.assign(buffer.size() * 4, L'\0');
  }
}

// "2026-12-13T08:15:02.123Z [thread id] "
std::string LinePrefix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm broken{};
  gmtime_r(&now.tv_sec, &broken);
  char prefix[64];
  const int length = snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ [%ld] ",
                              broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
                              broken.tm_min, broken.tm_sec, now.tv_nsec / 1000000, syscall(SYS_gettid));
  return std::string(prefix, static_cast<size_t>(length > 0 ? length : 0));
}

bool WriteToStandardErrorOnce(const char* bytes, size_t size, size_t* wrote) {
  const ssize_t result = write(STDERR_FILENO, bytes, size);
  if (result <= 0) return false;
  *wrote = static_cast<size_t>(result);
  return true;
}
#endif

// One write per line, so concurrent lines never interleave and the line is on
// its way to the terminal or file before QV_Log returns.
void WriteToStandardError(const std::wstring& message) {
  std::string line = LinePrefix();
  line += capmux::platform::WideToUtf8Lossy(message);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    size_t wrote = 0;
    // A failing sink must not disturb the caller.
    if (!WriteToStandardErrorOnce(line.data() + done, line.size() - done, &wrote)) return;
    done += wrote;
  }
}

}  // namespace

extern "C" QVLOG_API void QV_Log(const wchar_t* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::wstring message = Format(format, args);
  va_end(args);

  Sink& sink = TheSink();
  std::shared_lock<std::shared_mutex> lock(sink.mutex);
  if (sink.callback != nullptr) {
    sink.callback(sink.user, message.c_str());
  } else {
    WriteToStandardError(message);
  }
}

extern "C" QVLOG_API QV_LogCallback QV_SetLogCallback(QV_LogCallback callback, void* user) {
  Sink& sink = TheSink();
  // Exclusive: once this returns, the previous callback runs nowhere any more.
  std::unique_lock<std::shared_mutex> lock(sink.mutex);
  QV_LogCallback previous = sink.callback;
  sink.callback = callback;
  sink.user = user;
  return previous;
}
