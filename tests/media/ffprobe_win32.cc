// The cross-built ffprobe.exe, which the build puts beside the test programs,
// started with CreateProcessW and no shell: cmd.exe would parse the path.
#include <windows.h>

#include <memory>
#include <string>

#include "test_media.h"

namespace capmux::testing {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// One argument as CommandLineToArgvW and the C runtime split it again:
// backslashes double only before a quote.
std::wstring QuoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring FfprobeBesideThisProgram() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"ffprobe.exe";
}

}  // namespace

std::string FfprobeJson(const std::string& path, const std::string& args, int* exitStatus) {
  if (exitStatus) *exitStatus = -1;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return {};
  Handle reader(readEnd), writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited

  const std::wstring program = FfprobeBesideThisProgram();
  std::wstring commandLine = QuoteArgument(program) + L" -v error " + Wide(args) + L" " + QuoteArgument(Wide(path));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return {};
  }
  Handle child(process.hProcess), thread(process.hThread);
  writer.reset();  // the pipe ends when the child's copy closes

  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
  // ffprobe.exe writes text mode: the same lines as on Linux, ended "\r\n".
  std::string lines;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lines += out[i];
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (exitStatus && GetExitCodeProcess(process.hProcess, &code)) *exitStatus = static_cast<int>(code);
  return lines;
}

}  // namespace capmux::testing
