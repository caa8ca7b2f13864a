// Recordings cut off before Close, the ways it happens: the process dies
// (a killed `capmux record --realtime`, a remux stopped by the file size
// limit), or the host lets go of the muxer without closing it (through the
// library linked into the test).
#ifndef CAPMUX_TESTS_TOOLS_CUT_OFF_H_
#define CAPMUX_TESTS_TOOLS_CUT_OFF_H_

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "host/host_module.h"
#include "tool_run.h"

namespace capmux::testing {

// An SMP4 recording killed with SIGKILL once it holds media and events.
inline bool KillRecordingMidway(const std::string& path) {
  const pid_t pid = StartCapmux({"record", path, "--type", "SMP4", "--seconds", "30", "--size", "160x120",
                                 "--realtime"});
  const std::string sideFile = path.substr(0, path.rfind('.')) + ".exf";
  std::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // About 25 events (1.5 s at the synthetic user's pace), well past the
  // first flushes of the output and the dump.
  while (std::chrono::steady_clock::now() < deadline &&
         (std::filesystem::file_size(sideFile, ec) < 1200 || ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  WaitFor(pid);
  return PathExists(path + ".midx");
}

// `capmux remux in out` on a disk that takes no write past `bytes` of a
// file; true when it failed and left its recovery dump. The limit must be
// above the dump's whole size (about 29 KB a stream and 44 bytes a sample).
inline bool RemuxCutOffAt(const std::string& in, const std::string& out, rlim_t bytes) {
  ChildLimits limits;
  limits.maxFileBytes = bytes;
  limits.writesFailPastLimit = true;
  const ToolRun run = RunCapmux({"remux", in, out}, limits);
  return run.status > 0 && PathExists(out + ".midx");
}

struct ReleasedRecording {
  int videoPackets = 0;
  int audioPackets = 0;
};

// A CMP4 recording of H.264 and AAC whose muxer was released without Close.
inline ReleasedRecording ReleaseWithoutClose(const std::string& path) {
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  VideoOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 45;
  const EncodedVideo video = EncodeH264(options);
  const EncodedAudio audio = EncodeAac(48000, 2, 70);
  std::vector<HostStream> streams = {H264Stream(video), AudioStream(audio)};
  SetParameterSets(streams[0], video.sps, video.pps);
  SetDecoderSpecificInfo(streams[1], audio.config);
  const std::wstring wide(path.begin(), path.end());
  RecordThroughModule(module, CaptureFourCC("CMP4"), wide, streams, /*close=*/false);
  return {static_cast<int>(video.packets.size()), static_cast<int>(audio.packets.size())};
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_TOOLS_CUT_OFF_H_
