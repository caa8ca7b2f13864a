// Crash recovery end to end: a child process records real H.264 + AAC
// through the public interface and is killed with SIGKILL right before its
// Nth file write, for many N from the first sample to the end of Close. Each
// time the repair must turn what is on disk into a file FFmpeg reads and
// decodes without an error, holding every sample whose dump record and bytes
// both reached the disk, and remove the dump.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "dump_reader.h"
#include "host/host_module.h"
#include "host/playback_check.h"
#include "platform/file_faults.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

std::atomic<int> writesSoFar{0};
int killBeforeWrite = 0;  // 0: never

int CountAndMaybeKill(platform::FileOperation operation, void*) {
  if (operation == platform::FileOperation::kWrite && ++writesSoFar == killBeforeWrite) raise(SIGKILL);
  return 0;
}

struct WriteCounts {
  int afterOpen = 0;  // Open's headers are written
  int total = 0;      // Close has finished; its last writes are the movie box and the mdat size
};

std::vector<HostStream> Streams() {
  static const EncodedVideo video = [] {
    VideoOptions options;
    options.frames = 120;
    options.gop = 30;
    return EncodeH264(options);
  }();
  static const EncodedAudio audio = EncodeAac(48000, 2, 188);
  HostStream v = H264Stream(video);
  SetParameterSets(v, video.sps, video.pps);
  HostStream a = AudioStream(audio);
  SetDecoderSpecificInfo(a, audio.config);
  return {v, a};
}

// The child's recording: everything a host does, from the manager to Close.
// Reports how many writes each phase took.
[[noreturn]] void RecordInChild(const std::wstring& path, int killAt, int reportFd) {
  killBeforeWrite = killAt;
  platform::SetFileFaultHook(&CountAndMaybeKill, nullptr);
  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::vector<HostStream> streams = Streams();
  WriteCounts counts;
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("CMP4"), path);
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : streams) {
    ICaptureESStream* handle = nullptr;
    muxer->AddStream(&s.desc, &s.config, &handle);
    handles.push_back(handle);
  }
  if (muxer->Open() != S_OK) _exit(3);
  counts.afterOpen = writesSoFar;
  for (const auto& [s, p] : HostOrder(streams)) WriteHostPacket(handles[s], streams[s], streams[s].packets[p]);
  for (ICaptureESStream* h : handles) h->Release();
  const HRESULT closed = muxer->Close();
  counts.total = writesSoFar;
  muxer->Release();
  if (reportFd >= 0) {
    if (write(reportFd, &counts, sizeof counts) != sizeof counts) _exit(4);
  }
  _exit(closed == S_OK ? 0 : 5);
}

class CrashRepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(CrashRepairTest, EveryKillPointRepairsIntoAPlayableFile) {
  const std::vector<HostStream> streams = Streams();  // encoded once, before any fork
  TempDir dir;

  // A run without a kill tells where the phases begin and end.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t dry = fork();
  ASSERT_GE(dry, 0);
  if (dry == 0) RecordInChild(dir.wpath("dry.mp4"), 0, report[1]);
  close(report[1]);
  int status = 0;
  ASSERT_EQ(waitpid(dry, &status, 0), dry);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  WriteCounts counts;
  ASSERT_EQ(read(report[0], &counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  close(report[0]);
  ::testing::Test::RecordProperty("writes_after_open", counts.afterOpen);
  ::testing::Test::RecordProperty("writes_in_all", counts.total);
  ASSERT_GT(counts.total - counts.afterOpen, 50) << "too few write points for the kill table";

  // Every write from the first sample on, and one past the end (no kill).
  std::vector<int> killPoints;
  for (int n = counts.afterOpen + 1; n <= counts.total + 1; ++n) killPoints.push_back(n);

  for (const int killAt : killPoints) {
    SCOPED_TRACE("killed before write " + std::to_string(killAt) + " of " + std::to_string(counts.total));
    const std::string name = "take" + std::to_string(killAt) + ".mp4";
    const std::string path = dir.path(name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RecordInChild(dir.wpath(name), killAt, -1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool finished = killAt > counts.total;
    if (finished) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_FALSE(PathExists(path + ".midx"));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // What reached the disk: records whose sample bytes are inside the file.
    std::vector<size_t> expectedCounts(streams.size(), 0);
    if (!finished) {
      const auto dump = ParseDump(ReadFileBytes(path + ".midx"));
      ASSERT_TRUE(dump.has_value()) << "the dump header is on disk once Open returns";
      const uint64_t fileSize = ReadFileBytes(path).size();
      for (const DumpRecord& r : dump->records) {
        if (r.pos >= 36 && r.pos + r.size <= fileSize) ++expectedCounts.at(r.streamId);
      }
    } else {
      for (size_t s = 0; s < streams.size(); ++s) expectedCounts[s] = streams[s].packets.size();
    }

    CaptureFixMP4File(dir.wpath(name).c_str());
    EXPECT_FALSE(PathExists(path + ".midx"));
    ExpectPlayback(path, Expectations(streams, expectedCounts));
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace capmux::testing
