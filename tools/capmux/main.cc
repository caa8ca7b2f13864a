// capmux: the command-line tool of the capmux recording back end. It reaches
// the module only through the public header and libcapmux.so (capmux.dll on
// Windows), as a host does.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "module.h"
#include "platform.h"
#include "tool_error.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace capmux::tool;

const char kUsage[] =
    "usage: capmux COMMAND [ARGS]\n"
    "\n"
    "  record OUT [--seconds N] [--type CMP4|SMP4|WAV] [--video h264|hevc|av1]\n"
    "             [--audio aac|opus|pcm] [--size WxH] [--fps N] [--realtime]\n"
    "             [--parameter-sets apart|in-band]\n"
    "                       record a synthetic screen recording\n"
    "  remux IN OUT [--type CMP4|SMP4]\n"
    "                       feed an H.264/HEVC/AV1/MJPEG + AAC/Opus/PCM file through the muxer\n"
    "  repair FILE... | repair --scan DIR\n"
    "                       repair recordings cut off before they were finished\n"
    "  events FILE [--json] list the input events of a recording or an .exf side file\n"
    "  info FILE [--json]   boxes, tracks, metadata and events of a recording\n"
    "\n"
    "  capmux COMMAND --help   usage of one command\n"
    "  capmux --version        the version\n"
    "\n"
    "Set CAPMUX_LOG=1 to see the library's own log on standard error.\n";

struct Command {
  const char* name;
  int (*run)(const Tokens&);
};

constexpr Command kCommands[] = {
    {"record", RunRecord}, {"remux", RunRemux}, {"repair", RunRepair}, {"events", RunEvents}, {"info", RunInfo},
};

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "capmux: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool reports problems itself, one line each.
  av_log_set_level(AV_LOG_QUIET);
  const LibraryLog libraryLog;
  const ConsoleSession console;
  const std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  if (arguments.empty()) return Fail("no command given (see capmux --help)", kExitUsage);
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("capmux %s\n", CAPMUX_VERSION);
    return 0;
  }
  const Tokens args(arguments.begin() + 1, arguments.end());
  for (const Command& command : kCommands) {
    if (first != command.name) continue;
    try {
      return command.run(args);
    } catch (const UsageError& e) {
      return Fail(std::string(e.what()) + " (see capmux " + command.name + " --help)", kExitUsage);
    } catch (const std::exception& e) {
      return Fail(e.what(), kExitFailure);
    }
  }
  return Fail("unknown command '" + first + "' (see capmux --help)", kExitUsage);
}

// libx265 loses some of its frame filters' buffers when an encoder closes;
// LeakSanitizer must not count them against the tool in sanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
#define CAPMUX_TOOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPMUX_TOOL_UNDER_ASAN 1
#endif
#endif
#ifdef CAPMUX_TOOL_UNDER_ASAN
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
// The tool's standard error is its own: no list of the suppressions used.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
