// A real recording of more than 4 GiB through the public interface. It writes
// and reads back about 4.5 GB, so it runs only when asked:
//   CAPMUX_LARGE_TESTS=1 ./tests/capmux_host_tests --gtest_filter='LargeRecording*'
#include <gtest/gtest.h>

#include <cstdlib>

#include "box_tree.h"
#include "host/host_module.h"
#include "temp_dir.h"

namespace capmux::testing {
namespace {

TEST(LargeRecordingTest, MoreThanFourGibibytesPlays) {
  if (std::getenv("CAPMUX_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set CAPMUX_LARGE_TESTS=1 to run";
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  // 16-bit stereo PCM in packets of 1 MiB (262,144 frames), 4.5 GB in all.
  constexpr int kPackets = 4300;
  constexpr int kFrames = 262144;
  const HostStream pcm = LongPcmStream(kPackets, kFrames);
  const HostRecordingResult result = RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("large.mp4"), {pcm});
  ASSERT_EQ(result.close, S_OK);
  EXPECT_TRUE(BoxTreeIsSound(dir.path("large.mp4")));

  const ReadFile file = ReadMediaFile(dir.path("large.mp4"));
  ASSERT_TRUE(file.ok) << file.error;
  // PCM is stored as frames, so the reader cuts each 1 MiB chunk into
  // packets of its own choosing: count the bytes, not the packets.
  uint64_t bytes = 0;
  for (const ReadPacket& p : file.packets) bytes += static_cast<uint64_t>(p.size);
  EXPECT_EQ(bytes, uint64_t{kPackets} * kFrames * 4);
  ASSERT_FALSE(file.packets.empty());
  EXPECT_GT(static_cast<uint64_t>(file.packets.back().pos), 0x100000000ull);
  const DecodeReport decoded = DecodeMediaFile(dir.path("large.mp4"));
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.audioSamples, int64_t{kPackets} * kFrames);
}

}  // namespace
}  // namespace capmux::testing
