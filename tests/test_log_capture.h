// Captures the module's log lines for the duration of a test.
#ifndef CAPMUX_TESTS_TEST_LOG_CAPTURE_H_
#define CAPMUX_TESTS_TEST_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "qvlog/qvlog.h"

namespace capmux::testing {

// How the C runtime's "%p" begins a pointer in a log line: "0x" on Linux;
// Windows' msvcrt prints the bare hex digits.
#if defined(_WIN32)
inline constexpr wchar_t kPointerPrefix[] = L"";
#else
inline constexpr wchar_t kPointerPrefix[] = L"0x";
#endif

class LogCapture {
 public:
  LogCapture() { previous_ = QV_SetLogCallback(&LogCapture::Receive, this); }
  ~LogCapture() { QV_SetLogCallback(previous_, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::wstring> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that begin with prefix, in order.
  std::vector<std::wstring> linesStartingWith(const std::wstring& prefix) {
    std::vector<std::wstring> matching;
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) matching.push_back(line);
    }
    return matching;
  }

 private:
  static void Receive(void* user, const wchar_t* message) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(message);
  }

  QV_LogCallback previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_TEST_LOG_CAPTURE_H_
