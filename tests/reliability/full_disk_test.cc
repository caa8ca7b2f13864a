// A recording onto a disk that fills up: no crash and no hang, Close reports
// the failure and keeps the dump and the event side file, and once there is
// space again the repair makes a playable file of what was written. The disk
// is a small tmpfs where this machine lets the test mount one, else the file
// layer's seam answers ENOSPC after a number of writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/mount.h>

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

// The parameter: a real tmpfs that fills up (skipped where mounting is not
// allowed), or the write seam, which fails writes once the files on the
// "disk" hold as much as that tmpfs takes.
class FullDiskTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr uintmax_t kDiskBytes = 1 << 20;  // the tmpfs's size=1m
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override {
    disk_ = dir_.path("disk");
    std::filesystem::create_directory(disk_);
    if (GetParam()) {
      tmpfs_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") == 0;
      if (!tmpfs_) GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    } else {
      platform::SetFileFaultHook(&FailWritesWhenFull, &disk_);
    }
  }
  void TearDown() override {
    platform::SetFileFaultHook(nullptr, nullptr);
    if (tmpfs_) umount(disk_.c_str());
  }
  // Space comes back: a larger tmpfs, or a seam that lets writes through.
  void FreeSpace() {
    if (tmpfs_) {
      ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << errno;
    } else {
      platform::SetFileFaultHook(nullptr, nullptr);
    }
  }
  static int FailWritesWhenFull(platform::FileOperation operation, void* context) {
    if (operation != platform::FileOperation::kWrite) return 0;
    std::error_code error;
    uintmax_t used = 0;
    for (const auto& file : std::filesystem::directory_iterator(*static_cast<const std::string*>(context), error)) {
      const uintmax_t size = file.file_size(error);
      if (!error) used += size;
    }
    return used >= kDiskBytes ? ENOSPC : 0;
  }

  TempDir dir_;
  std::string disk_;
  bool tmpfs_ = false;
};

// Ten seconds of 640x360 video: more than the small disk takes.
const EncodedVideo& Video() {
  static const EncodedVideo video = [] {
    VideoOptions options;
    options.width = 640;
    options.height = 360;
    options.frames = 300;
    return EncodeH264(options);
  }();
  return video;
}

TEST_P(FullDiskTest, CloseFailsTheDumpStaysAndTheRepairRecoversWhatWasWritten) {
  const EncodedVideo& video = Video();
  const EncodedAudio audio = EncodeAac(48000, 2, 470);
  HostStream v = H264Stream(video);
  SetParameterSets(v, video.sps, video.pps);
  HostStream a = AudioStream(audio);
  SetDecoderSpecificInfo(a, audio.config);
  const std::vector<HostStream> streams = {v, a};

  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::wstring path(disk_.begin(), disk_.end());
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("SMP4"), path + L"/take.mp4");
  std::vector<ICaptureESStream*> handles(2);
  ASSERT_EQ(muxer->AddStream(&v.desc, &v.config, &handles[0]), S_OK);
  ASSERT_EQ(muxer->AddStream(&a.desc, &a.config, &handles[1]), S_OK);
  CaptureStreamDesc keyb{};
  keyb.kind = kCaptureStreamEvents;
  keyb.fourcc = CaptureFourCC("keyb");
  ICaptureESStream* events = nullptr;
  ASSERT_EQ(muxer->AddStream(&keyb, nullptr, &events), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  int eventCount = 0;
  for (const auto& [s, p] : HostOrder(streams)) {
    WriteHostPacket(handles[s], streams[s], streams[s].packets[p]);
    if (s == 0) {
      const uint8_t payload[3] = {'k', static_cast<uint8_t>(eventCount), 0};
      CapturePacket packet;
      packet.kind = kCaptureStreamEvents;
      packet.data = payload;
      packet.size = 3;
      packet.pts = packet.dts = streams[s].packets[p].pts;
      events->WritePacket(&packet, nullptr);
      ++eventCount;
    }
  }
  for (ICaptureESStream* h : handles) h->Release();
  events->Release();
  EXPECT_EQ(muxer->Close(), E_FAIL) << "the disk filled up";
  muxer->Release();

  const std::string take = disk_ + "/take.mp4";
  ASSERT_TRUE(PathExists(take + ".midx")) << "the dump stays for the repair";
  ASSERT_TRUE(PathExists(disk_ + "/take.exf")) << "and so do the events";
  const auto dump = ParseDump(ReadFileBytes(take + ".midx"));
  ASSERT_TRUE(dump.has_value());
  const std::vector<uint8_t> outputBefore = ReadFileBytes(take), dumpBefore = ReadFileBytes(take + ".midx");
  const std::vector<size_t> expected = RepairableSamples(*dump, outputBefore.size(), 2, 36);
  EXPECT_LT(expected[0], v.packets.size()) << "the disk filled before the end";
  RecordProperty("video_samples_kept", static_cast<int>(expected[0]));
  const std::vector<uint8_t> sideBytes = ReadFileBytes(disk_ + "/take.exf");
  const auto sideBefore = ParseSideFile(sideBytes);

  FreeSpace();
  module.FixFile(path + L"/take.mp4");
  if (expected[0] + expected[1] == 0) {
    // The disk filled before a sample's record reached it: with no sample to
    // rebuild, the repair leaves every file as it was.
    EXPECT_EQ(ReadFileBytes(take), outputBefore);
    EXPECT_EQ(ReadFileBytes(take + ".midx"), dumpBefore);
    EXPECT_EQ(ReadFileBytes(disk_ + "/take.exf"), sideBytes);
    return;
  }
  EXPECT_FALSE(PathExists(take + ".midx"));
  EXPECT_FALSE(PathExists(disk_ + "/take.exf"));
  ExpectPlayback(take, Expectations(streams, expected));
  if (sideBefore) {
    const auto payload = TrailingSkipPayload(ReadFileBytes(take));
    ASSERT_TRUE(payload.has_value());
    const auto after = ParseSideFile(*payload);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->records.size(), sideBefore->records.size());
  }
}

// The host calls Close again: while the disk is still full it keeps failing
// and keeps the dump; once there is space it finishes the file with every
// sample whose bytes reached the disk.
TEST_P(FullDiskTest, ASecondCloseFinishesTheFileOnceThereIsSpace) {
  const EncodedVideo& video = Video();
  HostStream v = H264Stream(video);
  SetParameterSets(v, video.sps, video.pps);
  const std::vector<HostStream> streams = {v};

  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::string take = disk_ + "/take.mp4";
  ICaptureMultiplexer* muxer =
      module.CreateMuxer(CaptureFourCC("CMP4"), std::wstring(take.begin(), take.end()));
  ICaptureESStream* handle = nullptr;
  ASSERT_EQ(muxer->AddStream(&v.desc, &v.config, &handle), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  for (const EncodedPacket& p : v.packets) WriteHostPacket(handle, v, p);
  handle->Release();
  EXPECT_EQ(muxer->Close(), E_FAIL) << "the disk filled up";
  EXPECT_EQ(muxer->Close(), E_FAIL) << "and it still is";
  EXPECT_TRUE(PathExists(take + ".midx"));

  // The samples wholly inside the media data on disk, which begins at 36.
  const uint64_t onDisk = ReadFileBytes(take).size();
  uint64_t end = 36;
  size_t expected = 0;
  for (const EncodedPacket& p : v.packets) {
    end += AnnexBToLengthPrefixed(p.data).size();
    if (end > onDisk) break;
    ++expected;
  }
  ASSERT_LT(expected, v.packets.size());

  FreeSpace();
  EXPECT_EQ(muxer->Close(), S_OK);
  EXPECT_EQ(muxer->Close(), S_OK) << "finished stays finished";
  muxer->Release();
  EXPECT_FALSE(PathExists(take + ".midx"));
  ExpectPlayback(take, Expectations(streams, {expected}));
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Tmpfs" : "WriteSeam"); });

}  // namespace
}  // namespace capmux::testing
