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
#include "side_file_reader.h"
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
// With events ('SMP4'), a 'keyb' stream gets one small event after every
// video packet.
[[noreturn]] void RecordInChild(const std::wstring& path, bool withEvents, int killAt, int reportFd) {
  killBeforeWrite = killAt;
  platform::SetFileFaultHook(&CountAndMaybeKill, nullptr);
  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::vector<HostStream> streams = Streams();
  WriteCounts counts;
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC(withEvents ? "SMP4" : "CMP4"), path);
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : streams) {
    ICaptureESStream* handle = nullptr;
    muxer->AddStream(&s.desc, &s.config, &handle);
    handles.push_back(handle);
  }
  ICaptureESStream* keyb = nullptr;
  if (withEvents) {
    CaptureStreamDesc desc{};
    desc.kind = kCaptureStreamEvents;
    desc.fourcc = CaptureFourCC("keyb");
    muxer->AddStream(&desc, nullptr, &keyb);
  }
  if (muxer->Open() != S_OK) _exit(3);
  counts.afterOpen = writesSoFar;
  int events = 0;
  for (const auto& [s, p] : HostOrder(streams)) {
    WriteHostPacket(handles[s], streams[s], streams[s].packets[p]);
    if (keyb != nullptr && s == 0) {
      const uint8_t payload[6] = {'k', 'e', 'y', static_cast<uint8_t>(events), static_cast<uint8_t>(events >> 8), 0};
      CapturePacket packet;
      packet.kind = kCaptureStreamEvents;
      packet.data = payload;
      packet.size = 1 + events % 6;
      packet.pts = packet.dts = streams[s].packets[p].pts;
      keyb->WritePacket(&packet, nullptr);
      ++events;
    }
  }
  for (ICaptureESStream* h : handles) h->Release();
  if (keyb != nullptr) keyb->Release();
  const HRESULT closed = muxer->Close();
  counts.total = writesSoFar;
  muxer->Release();
  if (reportFd >= 0) {
    if (write(reportFd, &counts, sizeof counts) != sizeof counts) _exit(4);
  }
  _exit(closed == S_OK ? 0 : 5);
}

// What the event box of a repaired 'SMP4' recording must hold: every event
// record that was whole in the side file on disk, with a fresh index.
void ExpectEventsRepaired(const std::string& path, const std::vector<uint8_t>& sideBefore) {
  const auto payload = TrailingSkipPayload(ReadFileBytes(path));
  ASSERT_TRUE(payload.has_value());
  if (sideBefore.size() < 4) {
    EXPECT_EQ(*payload, (std::vector<uint8_t>{'C', 'P', 'T', 'F'})) << "the 12-byte form";
    return;
  }
  const auto before = ParseSideFile(sideBefore);
  const auto after = ParseSideFile(*payload);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->records.size(), before->records.size());
  for (size_t i = 0; i < before->records.size(); ++i) {
    EXPECT_EQ(after->records[i].entry, before->records[i].entry) << i;
    EXPECT_EQ(after->records[i].payload, before->records[i].payload) << i;
  }
  if (before->records.empty()) return;  // no record: the box keeps size 0 and runs to the end
  EXPECT_EQ(after->recordCount, before->records.size());
  ASSERT_EQ(after->index.size(), before->records.size());
  for (size_t i = 0; i < after->index.size(); ++i) EXPECT_EQ(after->index[i], after->records[i].entry);
}

class CrashRepairTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_P(CrashRepairTest, EveryKillPointRepairsIntoAPlayableFile) {
  const bool withEvents = GetParam();
  const std::vector<HostStream> streams = Streams();  // encoded once, before any fork
  TempDir dir;

  // A run without a kill tells where the phases begin and end.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t dry = fork();
  ASSERT_GE(dry, 0);
  if (dry == 0) RecordInChild(dir.wpath("dry.mp4"), withEvents, 0, report[1]);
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

  // Writes from the first sample on, about 80 of them spread evenly, the last
  // writes of Close, and one past the end (no kill).
  std::vector<int> killPoints;
  const int stride = std::max(1, (counts.total - counts.afterOpen) / 80);
  for (int n = counts.afterOpen + 1; n <= counts.total - 4; n += stride) killPoints.push_back(n);
  for (int n = std::max(counts.afterOpen + 1, counts.total - 3); n <= counts.total + 1; ++n) killPoints.push_back(n);

  for (const int killAt : killPoints) {
    SCOPED_TRACE("killed before write " + std::to_string(killAt) + " of " + std::to_string(counts.total));
    const std::string name = "take" + std::to_string(killAt) + ".mp4";
    const std::string path = dir.path(name);
    const std::string sidePath = dir.path("take" + std::to_string(killAt) + ".exf");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RecordInChild(dir.wpath(name), withEvents, killAt, -1);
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

    const std::vector<uint8_t> sideBefore = finished ? std::vector<uint8_t>{} : ReadFileBytes(sidePath);

    CaptureFixMP4File(dir.wpath(name).c_str());
    EXPECT_FALSE(PathExists(path + ".midx"));
    EXPECT_FALSE(PathExists(sidePath));
    ExpectPlayback(path, Expectations(streams, expectedCounts));
    if (withEvents && !finished) ExpectEventsRepaired(path, sideBefore);
    std::filesystem::remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, CrashRepairTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Smp4WithEvents" : "Cmp4"); });

}  // namespace
}  // namespace capmux::testing
