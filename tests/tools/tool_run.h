// Runs the built capmux executable as a child process, as a user or a script
// does, and reads files back with ffprobe.
#ifndef CAPMUX_TESTS_TOOLS_TOOL_RUN_H_
#define CAPMUX_TESTS_TOOLS_TOOL_RUN_H_

#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_media.h"

namespace capmux::testing {

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;

  // The lines of standard error.
  std::vector<std::string> errLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
      const size_t end = err.find('\n', start);
      lines.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
  nlohmann::json json() const { return nlohmann::json::parse(out); }
};

// What a child capmux is not allowed, to cut it off or keep it out of a folder.
struct ChildLimits {
  // The largest file it may write: a write past it kills it (SIGXFSZ), as a
  // crash would, without a core file. 0 for no limit.
  rlim_t maxFileBytes = 0;
  // Or, past the limit, the write fails (EFBIG) and the program goes on, as
  // on a disk that stops taking writes.
  bool writesFailPastLimit = false;
  // File permissions hold for it even when the tests run as root: it starts
  // without the capabilities that pass them by.
  bool obeyPermissions = false;
};

// Puts the limits in place in the child, before exec; false when it cannot.
inline bool ApplyChildLimits(const ChildLimits& limits) {
  if (limits.maxFileBytes > 0) {
    const rlimit fileSize{limits.maxFileBytes, limits.maxFileBytes}, core{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0 || setrlimit(RLIMIT_CORE, &core) != 0) return false;
    // An ignored signal stays ignored across exec.
    if (limits.writesFailPastLimit && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  }
  // Dropped from the bounding set, they are not regained at exec.
  if (limits.obeyPermissions && geteuid() == 0) {
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    }
  }
  return true;
}

// Starts capmux with `args`; its output goes to the given files (or nowhere).
inline pid_t StartCapmux(const std::vector<std::string>& args, const std::string& outPath = "/dev/null",
                         const std::string& errPath = "/dev/null", const ChildLimits& limits = {}) {
  std::vector<std::string> argv = {CAPMUX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || !ApplyChildLimits(limits)) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs capmux to the end; standard output and error are not terminals.
inline ToolRun RunCapmux(const std::vector<std::string>& args, const ChildLimits& limits = {}) {
  TempDir io;
  ToolRun run;
  run.status = WaitFor(StartCapmux(args, io.path("out"), io.path("err"), limits));
  run.out = ReadText(io.path("out"));
  run.err = ReadText(io.path("err"));
  return run;
}

// ffprobe's view of a file: format, streams and packet counts.
inline nlohmann::json Probe(const std::string& path) {
  int status = -1;
  const std::string text = FfprobeJson(path, "-count_packets -show_format -show_streams -of json", &status);
  if (status != 0 || text.empty()) return nullptr;
  return nlohmann::json::parse(text);
}

inline nlohmann::json ProbeStream(const nlohmann::json& probe, const std::string& type) {
  for (const auto& s : probe.at("streams"))
    if (s.at("codec_type") == type) return s;
  return nullptr;
}

// Packet count of a probed stream.
inline int Packets(const nlohmann::json& stream) { return std::stoi(stream.at("nb_read_packets").get<std::string>()); }

inline double Seconds(const nlohmann::json& field) { return std::stod(field.get<std::string>()); }

// Every file ffmpeg decodes without an error message.
inline bool DecodesCleanly(const std::string& path) {
  const std::string command = "ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  return pclose(pipe) == 0 && text.empty();
}

// Runs a shell command (the ffmpeg CLI making inputs); true when it succeeded.
inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_TOOLS_TOOL_RUN_H_
