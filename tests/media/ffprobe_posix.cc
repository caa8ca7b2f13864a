// FFmpeg's ffprobe command, run through the shell with the path quoted.
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "test_media.h"

namespace capmux::testing {
namespace {

// Wraps s in single quotes, where the shell expands nothing. Each quote inside becomes '\''
// (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string FfprobeJson(const std::string& path, const std::string& args, int* exitStatus) {
  // Stays -1 when popen fails or ffprobe does not exit normally.
  if (exitStatus) *exitStatus = -1;
  // args goes to the shell unquoted, so callers may pass several options.
  const std::string cmd = "ffprobe -v error " + args + " " + ShellQuote(path);
  struct PipeCloser {
    int* status;
    void operator()(FILE* f) const {
      const int s = pclose(f);
      if (status && s != -1 && WIFEXITED(s)) *status = WEXITSTATUS(s);
    }
  };
  std::string out;
  {
    // PipeCloser runs pclose as the block ends, which waits for ffprobe and sets the status before
    // out is returned.
    std::unique_ptr<FILE, PipeCloser> pipe(popen(cmd.c_str(), "r"), PipeCloser{exitStatus});
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe.get())) > 0) out.append(buf, n);
  }
  return out;
}

}  // namespace capmux::testing
