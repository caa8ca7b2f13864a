// Where tracks sit on the movie's time line: the edit list that presents each
// from its first pts relative to the earliest of all, and the coarser media
// time scale a long gap needs.
#include "mp4/track_timing.h"

#include <gtest/gtest.h>

#include "box_bytes.h"
#include "mp4/movie_boxes.h"
#include "mp4/sample_table_boxes.h"
#include "track_fixtures.h"

namespace capmux {
namespace {

using testing::AddSamples;
using testing::AudioDesc;
using testing::BoxBytes;
using testing::Bytes;
using testing::Golden;
using testing::MakeTrack;
using testing::VideoDesc;

// 30 fps video with two B-frames: each frame is shown two frames after it is
// decoded, so the first one at 666,667 on the track's own time line.
std::unique_ptr<Mp4Track> BFrameVideo(int64_t hostStartDts) {
  auto video = MakeTrack(VideoDesc("C264", 64, 64, 30), 0);
  AddSamples(*video, 36, 0, 333333, std::vector<uint32_t>(9, 10), true, 666667);
  video->SetHostStart(hostStartDts);
  return video;
}

// One second of 48 kHz audio in frames of 1,024.
std::unique_ptr<Mp4Track> Audio(int64_t hostStartDts) {
  auto audio = MakeTrack(AudioDesc("AAC ", 48000, 2), 1);
  AddSamples(*audio, 1000, 0, 1024, std::vector<uint32_t>(47, 10));
  audio->SetHostStart(hostStartDts);
  return audio;
}

TEST(TrackTimingTest, TracksArePlacedByTheirFirstPts) {
  constexpr int64_t kUnknown = AV_NOPTS_VALUE;
  const struct Case {
    const char* name;
    int64_t videoStart, audioStart;  // host first dts: 100 ns and 1/48,000 s
    int64_t videoDelay, videoMediaTime, audioDelay;
  } cases[] = {
      // The host gives both the same first pts; the video's first dts is two frames earlier.
      {"same first pts", -666667, 0, 0, 666667, 0},
      {"audio one second after the video", 0, 51200, 0, 666667, 10000000},
      {"audio half a second before the video", 5000000 - 666667, 0, 5000000, 666667, 0},
      // A repaired track from a dump that did not say where it started.
      {"start unknown", -666667, kUnknown, 0, 666667, 0},
  };
  for (const Case& c : cases) {
    auto video = BFrameVideo(c.videoStart);
    auto audio = Audio(c.audioStart);
    const std::vector<TrackTiming> timings = MovieTiming({video.get(), audio.get()});
    EXPECT_EQ(timings[0].delay, c.videoDelay) << c.name;
    EXPECT_EQ(timings[0].mediaTime, c.videoMediaTime) << c.name;
    EXPECT_EQ(timings[1].delay, c.audioDelay) << c.name;
    EXPECT_EQ(timings[1].mediaTime, 0) << c.name;
    // From the first frame shown to the end of the last: 9 frames.
    EXPECT_EQ(timings[0].mediaDuration, 9 * 333333) << c.name;
    EXPECT_EQ(timings[0].TrackDuration(), c.videoDelay + 9 * 333333) << c.name;
  }
}

TEST(TrackTimingTest, EditListGolden) {
  TrackTiming bFrames;
  bFrames.delay = 0;
  bFrames.mediaTime = 666667;
  bFrames.presentedDuration = 2999997;
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteEdtsBox(out, bFrames); }),
            Golden().u32(36).text("edts").u32(28).text("elst").u32(0).u32(1)
                .u32(2999997).u32(666667).u32(0x00010000).bytes());
  TrackTiming later;
  later.delay = 10000000;
  later.presentedDuration = 20000000;
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteEdtsBox(out, later); }),
            Golden().u32(48).text("edts").u32(40).text("elst").u32(0).u32(2)
                .u32(10000000).u32(0xFFFFFFFF).u32(0x00010000)
                .u32(20000000).u32(0).u32(0x00010000).bytes());
  TrackTiming hoursLater = later;
  hoursLater.delay = 3LL * 3600 * 10000000;  // beyond 32 bits
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteEdtsBox(out, hoursLater); }),
            Golden().u32(64).text("edts").u32(56).text("elst").u32(0x01000000).u32(2)
                .u64(hoursLater.delay).u64(~0ull).u32(0x00010000)
                .u64(20000000).u64(0).u32(0x00010000).bytes());
}

// A pause of 600 s in 100-ns units would need a duration of 2^32 and more:
// the track goes to microseconds, where every duration fits.
TEST(TrackTimingTest, ALongGapMakesTheMediaTimeScaleCoarser) {
  auto video = MakeTrack(VideoDesc("C264", 64, 64, 30), 0);
  AddSamples(*video, 36, 0, 333333, {10, 10});
  AddSamples(*video, 56, 6000666666, 333333, {10, 10});
  const TrackTiming timing = TimingOf(*video);
  EXPECT_EQ(timing.timescale, 1000000u);
  EXPECT_EQ(timing.mediaDuration, 600133333);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteSttsBox(out, *video, timing); }),
            Golden().u32(40).text("stts").u32(0).u32(3)
                .u32(1).u32(33333).u32(1).u32(600033334).u32(2).u32(33333).bytes());
  const Bytes mdhd = BoxBytes([&](BoxWriter& out) { WriteMdhdBox(out, *video, timing); });
  EXPECT_EQ(testing::ReadU32(mdhd, 20), 1000000u);

  // A short recording keeps the host's 100-ns units.
  auto shortVideo = MakeTrack(VideoDesc("C264", 64, 64, 30), 0);
  AddSamples(*shortVideo, 36, 0, 333333, {10, 10});
  EXPECT_EQ(TimingOf(*shortVideo).timescale, 10000000u);
}

// A cut (by the repair, or by a Close after a failed write) forgets what the
// dropped samples told of the track: here a long pause that would make the
// time scale coarser, a larger composition offset, and their bytes. The cut
// track must come out as one recorded with the kept samples only.
TEST(TrackTimingTest, ACutForgetsTheDroppedSamples) {
  auto cut = MakeTrack(VideoDesc("C264", 64, 64, 30), 0);
  AddSamples(*cut, 36, 0, 333333, {10, 10, 10}, true, 666667);
  AddSamples(*cut, 66, 999999, 333333, {10}, true, 1000000);
  AddSamples(*cut, 76, 6000666666, 333333, {10});
  cut->KeepSamplesBefore(66);
  auto kept = MakeTrack(VideoDesc("C264", 64, 64, 30), 0);
  AddSamples(*kept, 36, 0, 333333, {10, 10, 10}, true, 666667);

  const TrackTiming cutTiming = TimingOf(*cut);
  const TrackTiming keptTiming = TimingOf(*kept);
  EXPECT_EQ(cutTiming.timescale, 10000000u);
  EXPECT_EQ(cutTiming.mediaTime, keptTiming.mediaTime);
  EXPECT_EQ(cutTiming.mediaDuration, keptTiming.mediaDuration);
  EXPECT_EQ(cutTiming.presentedDuration, keptTiming.presentedDuration);
  EXPECT_EQ(cut->totalBytes(), 30u);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStblBox(out, *cut, cutTiming); }),
            BoxBytes([&](BoxWriter& out) { WriteStblBox(out, *kept, keptTiming); }));
}

// Uncompressed audio is stored as its frames: 4 bytes and one tick each for
// 16-bit stereo, whatever rounding the host's time stamps carry; a pause
// stays, as a longer last frame before it.
// Samples the host hid (a cut's pictures from its key frame on, its end's
// past it) are decoded, not presented: the edit list starts at the first one
// shown and ends with the last, and the track is placed by its first shown
// pts. Hidden samples between shown ones are shown.
TEST(TrackTimingTest, HiddenSamplesAtEitherEndAreNotPresented) {
  const struct Case {
    const char* name;
    std::vector<bool> hidden;  // of ten samples, 400,000 apart
    int64_t mediaTime, mediaDuration;
  } cases[] = {
      {"none hidden", std::vector<bool>(10, false), 0, 4000000},
      {"three at the start, two at the end",
       {true, true, true, false, false, false, false, false, true, true}, 1200000, 2000000},
      {"one in between is shown", {true, false, false, true, false, false, false, false, false, false}, 400000, 3600000},
      {"all hidden: all presented", std::vector<bool>(10, true), 0, 4000000},
  };
  for (const Case& c : cases) {
    auto video = MakeTrack(VideoDesc("MJPG", 64, 64, 25), 0);
    for (int i = 0; i < 10; ++i) {
      SampleEntry e;
      e.pos = 36 + 10 * static_cast<uint64_t>(i);
      e.size = 10;
      e.dts = 400000LL * i;
      e.flags = kSampleFlagSync | (c.hidden[static_cast<size_t>(i)] ? kSampleFlagHidden : 0);
      video->AddSample(e, 400000);
    }
    video->SetHostStart(10000000);  // 1 s on the host's clock
    auto audio = Audio(48000);       // 1 s too, at 48 kHz
    const std::vector<TrackTiming> timings = MovieTiming({video.get(), audio.get()});
    EXPECT_EQ(timings[0].mediaTime, c.mediaTime) << c.name;
    EXPECT_EQ(timings[0].mediaDuration, c.mediaDuration) << c.name;
    // Placed by its first sample shown: after the audio, which starts where
    // the video's first (shown or not) does.
    EXPECT_EQ(timings[0].delay, c.mediaTime) << c.name;
    EXPECT_EQ(timings[1].delay, 0) << c.name;
  }
}

// Opus's pre-skip and the packets a host hid bound the same start: a remux
// hides the packets a demuxer hides, those wholly inside the pre-skip, and
// the presentation starts where the pre-skip ends, not that much again
// after the first packet shown. A cut hides more: it starts there.
TEST(TrackTimingTest, OpusStartsWhereItsPreSkipEndsWhateverThePacketsHidden) {
  const struct Case {
    const char* name;
    uint16_t preSkip;
    int64_t packetSamples;
    int hidden;  // the first packets
    int64_t mediaTime;
  } cases[] = {
      {"20 ms packets, none hidden", 312, 960, 0, 312},
      {"2.5 ms packets, the one inside the pre-skip hidden", 120, 120, 1, 120},
      {"2.5 ms packets, the two inside the pre-skip hidden", 312, 120, 2, 312},
      {"20 ms packets cut after five", 312, 960, 5, 4800},
  };
  for (const Case& c : cases) {
    auto opus = MakeTrack(AudioDesc("OPUS", 48000, 2), 0);
    opus->vosData = {0, 2, static_cast<uint8_t>(c.preSkip >> 8), static_cast<uint8_t>(c.preSkip), 0, 0, 0xBB, 0x80,
                     0, 0, 0};
    for (int i = 0; i < 40; ++i) {
      SampleEntry e;
      e.pos = 36 + 10 * static_cast<uint64_t>(i);
      e.size = 10;
      e.dts = c.packetSamples * i;
      e.flags = kSampleFlagSync | (i < c.hidden ? kSampleFlagHidden : 0);
      opus->AddSample(e, c.packetSamples);
    }
    opus->SetHostStart(0);
    const std::vector<TrackTiming> timings = MovieTiming({opus.get()});
    EXPECT_EQ(timings[0].mediaTime, c.mediaTime) << c.name;
    EXPECT_EQ(timings[0].mediaDuration, 40 * c.packetSamples - c.mediaTime) << c.name;
    EXPECT_EQ(timings[0].delay, 0) << c.name;
  }
}

TEST(TrackTimingTest, UncompressedAudioFramesAreSamples) {
  constexpr int64_t kThirteenHours = int64_t{13} * 3600 * 48000;
  const struct Case {
    const char* name;
    std::vector<int64_t> dts;  // of four packets of 1,024 frames
    Golden stts;
    int64_t duration;
  } cases[] = {
      {"time stamps that round either way", {0, 1023, 2048, 3073},
       Golden().u32(24).text("stts").u32(0).u32(1).u32(4096).u32(1), 4096},
      {"a pause of a second after the second packet", {0, 1024, 50048, 51072},
       Golden().u32(40).text("stts").u32(0).u32(3).u32(2047).u32(1).u32(1).u32(48001).u32(2048).u32(1), 52096},
      // 13 hours: more than one sample may last (2^31 - 2 ticks). The last two
      // frames before it carry it, the smaller share first; every frame after
      // it stays where the host put it.
      {"a pause of 13 hours after the second packet", {0, 1024, 2048 + kThirteenHours, 3072 + kThirteenHours},
       Golden()
           .u32(48).text("stts").u32(0).u32(4)
           .u32(2046).u32(1)
           .u32(1).u32(static_cast<uint32_t>(1 + kThirteenHours - (kLargestSampleDuration - 1)))
           .u32(1).u32(static_cast<uint32_t>(kLargestSampleDuration))
           .u32(2048).u32(1),
       4096 + kThirteenHours},
  };
  for (const Case& c : cases) {
    auto pcm = MakeTrack(AudioDesc("S16L", 48000, 2), 0);
    for (int64_t dts : c.dts) AddSamples(*pcm, 36 + static_cast<uint64_t>(dts) * 4, dts, 1024, {4096});
    const TrackTiming timing = TimingOf(*pcm);
    EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteSttsBox(out, *pcm, timing); }), c.stts.bytes()) << c.name;
    EXPECT_EQ(timing.mediaDuration, c.duration) << c.name;
    EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStszBox(out, *pcm); }),
              Golden().u32(20).text("stsz").u32(0).u32(4).u32(4096).bytes())
        << c.name;
  }
}

}  // namespace
}  // namespace capmux
