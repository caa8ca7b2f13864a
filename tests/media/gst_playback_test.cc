// The GStreamer player the playback tests rely on: it must count and time
// every frame of a good file, and report what it cannot play rather than
// pass it.
#include <gtest/gtest.h>

#include <fstream>

#include "gst_playback.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

TEST(GstPlaybackCheckTest, CountsAndTimesEveryFrameOfFfmpegsOwnFile) {
  av_log_set_level(AV_LOG_WARNING);
  VideoOptions options;
  options.frames = 30;  // 1 s at 30 fps, with B-frames
  const EncodedVideo video = EncodeH264(options);
  const EncodedAudio audio = EncodeAac(48000, 2, 40);
  TempDir dir;
  std::string error;
  ASSERT_TRUE(MuxWithFfmpeg(dir.path("ref.mov"), "mov", &video, &audio, &error)) << error;

  const GstPlaybackReport played = GstPlaybackCheck(dir.path("ref.mov"));
  EXPECT_TRUE(played.finished) << played.Summary();
  EXPECT_TRUE(played.errors.empty()) << played.Summary();
  EXPECT_TRUE(played.warnings.empty()) << played.Summary();
  ASSERT_EQ(played.streams.size(), 2u) << played.Summary();
  const GstStreamReport& v = played.streams[0];
  EXPECT_TRUE(v.video);
  EXPECT_EQ(v.caps, "video/x-h264");
  EXPECT_EQ(v.buffers, 30);
  // The edit list hides the reorder delay: the first frame shows at 0 and
  // the last at 29/30 s (90 kHz track ticks).
  EXPECT_EQ(v.first(), 0);
  EXPECT_NEAR(v.last(), 966666667, 11112);
  const GstStreamReport& a = played.streams[1];
  EXPECT_FALSE(a.video);
  EXPECT_EQ(a.caps, "audio/mpeg");
  EXPECT_EQ(a.audioSamples, 40 * 1024);
  EXPECT_EQ(a.first(), 0);
}

TEST(GstPlaybackCheckTest, ReportsWhatItCannotPlay) {
  TempDir dir;
  std::ofstream(dir.path("text.mp4")) << std::string(4096, 'x');
  for (const char* name : {"text.mp4", "missing.mp4"}) {
    const GstPlaybackReport played = GstPlaybackCheck(dir.path(name));
    EXPECT_FALSE(played.finished) << name;
    EXPECT_FALSE(played.errors.empty()) << name;
    EXPECT_TRUE(played.streams.empty()) << name;
  }
}

}  // namespace
}  // namespace capmux::testing
