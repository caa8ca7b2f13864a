// The movie and track headers, chunks, and the shape of the movie box.
#include "mp4/movie_boxes.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "box_bytes.h"
#include "mp4/chunk_layout.h"
#include "track_fixtures.h"

namespace capmux {
namespace {

using testing::AddSamples;
using testing::AudioDesc;
using testing::BoxBytes;
using testing::Bytes;
using testing::FindBox;
using testing::Golden;
using testing::kCreationTime;
using testing::MakeTrack;
using testing::ReadU32;
using testing::VideoDesc;

// The nine 32-bit matrix words that both the movie header and the track header carry.
Golden Matrix() {
  Golden g;
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) g.u32(v);
  return g;
}

// 90 steps of 333,333 give a duration of 29,999,970 in the movie time scale of 10,000,000. With a
// single track, the next track ID is 2, and a duration that fits keeps the 108-byte version 0.
TEST(MovieBoxesTest, MovieHeaderGolden) {
  auto video = MakeTrack(VideoDesc("C264", 1920, 1080), 0);
  AddSamples(*video, 36, 0, 333333, std::vector<uint32_t>(90, 1000));
  MovieInfo movie;
  movie.creationTime = kCreationTime;
  movie.tracks = {video.get()};
  const Golden expected = Golden()
                              .u32(108).text("mvhd").u8(0).u24(0)
                              .u32(kCreationTime).u32(kCreationTime)
                              .u32(10000000).u32(29999970)
                              .u32(0x00010000).u16(0x0100).zeros(10)
                              .raw(Matrix())
                              .zeros(24)
                              .u32(2);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteMvhdBox(out, movie, MovieTiming(movie.tracks)); }), expected.bytes());
}

// Flags 3; the track at index 0 gets ID 1; two samples of 400,000 give 800,000; width and height
// are 16.16 fixed point, so 1280 is written as 1280 << 16.
TEST(MovieBoxesTest, TrackHeaderGolden) {
  auto video = MakeTrack(VideoDesc("C264", 1280, 720), 0);
  AddSamples(*video, 36, 0, 400000, {10, 10});
  const Golden expected = Golden()
                              .u32(92).text("tkhd").u8(0).u24(3)
                              .u32(kCreationTime).u32(kCreationTime)
                              .u32(1).u32(0).u32(800000).zeros(8)
                              .u16(0).u16(0).u16(0).u16(0)
                              .raw(Matrix())
                              .u32(1280 << 16).u32(720 << 16);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteTkhdBox(out, *video, TimingOf(*video)); }), expected.bytes());
}

// The track at index 1 gets ID 2. Its duration is converted from 48,000 units into the movie's
// 10,000,000 and rounded up, so one sample gives 209 rather than 208.
TEST(MovieBoxesTest, AudioTrackHeaderRoundsUpOneSamplePeriod) {
  auto audio = MakeTrack(AudioDesc("AAC ", 48000, 2), 1);
  AddSamples(*audio, 36, 0, 1, {10});
  const Bytes tkhd = BoxBytes([&](BoxWriter& out) { WriteTkhdBox(out, *audio, TimingOf(*audio)); });
  ASSERT_EQ(tkhd.size(), 92u);
  EXPECT_EQ(ReadU32(tkhd, 20), 2u);    // track ID
  EXPECT_EQ(ReadU32(tkhd, 28), 209u);  // 10,000,000 / 48,000 = 208.33, rounded up
  EXPECT_EQ(ReadU32(tkhd, 40), 0x00000001u) << "layer 0, alternate group 1";
  EXPECT_EQ(ReadU32(tkhd, 44), 0x01000000u) << "full volume";
  EXPECT_EQ(ReadU32(tkhd, 84), 0u);
  EXPECT_EQ(ReadU32(tkhd, 88), 0u);
}

// The media header keeps the track's own time scale of 44,100; three samples of 1,024 give 3,072.
TEST(MovieBoxesTest, MediaHeaderGolden) {
  auto audio = MakeTrack(AudioDesc("AAC ", 44100, 2), 0);
  AddSamples(*audio, 36, 0, 1024, {10, 10, 10});
  const Golden expected = Golden()
                              .u32(32).text("mdhd").u8(0).u24(0)
                              .u32(kCreationTime).u32(kCreationTime)
                              .u32(44100).u32(3072).u16(0x55C4).u16(0);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteMdhdBox(out, *audio, TimingOf(*audio)); }), expected.bytes());
}

// Each header switches to version 1, which is 12 bytes longer, once its own duration leaves the
// version-0 range: tkhd and mdhd at 0x7FFFFFFF, mvhd only at 0xFFFFFFFF. In the audio case,
// 10,307,922 samples fit the 48 kHz media header, but the same time in units of 10,000,000 needs a
// version-1 track header.
TEST(MovieBoxesTest, VersionSwitches) {
  struct Case {
    const char* name;
    CaptureStreamDesc desc;
    int64_t trackDuration;
    uint8_t mvhd, tkhd, mdhd;
  };
  const Case cases[] = {
      {"video just below 214.7 s", VideoDesc("C264", 64, 64), 0x7FFFFFFE, 0, 0, 0},
      {"video of 214.7483647 s", VideoDesc("C264", 64, 64), 0x7FFFFFFF, 0, 1, 1},
      {"video just below 429.5 s", VideoDesc("C264", 64, 64), 0xFFFFFFFE, 0, 1, 1},
      {"video of 429.4967295 s", VideoDesc("C264", 64, 64), 0xFFFFFFFF, 1, 1, 1},
      {"audio of 214.7 s keeps its media header small", AudioDesc("AAC ", 48000, 2), 10307922, 0, 1, 0},
  };
  for (const Case& c : cases) {
    // Four samples, so that no duration alone needs a coarser time scale.
    auto track = MakeTrack(c.desc, 0);
    // The last sample takes the remainder, so the four durations add up to trackDuration exactly:
    // for 0x7FFFFFFF that is three of 536,870,911 and one of 536,870,914.
    const int64_t quarter = c.trackDuration / 4;
    AddSamples(*track, 36, 0, quarter, {10, 10, 10});
    // 66 = 36 + 3 × 10, straight after the first three samples.
    AddSamples(*track, 66, 3 * quarter, c.trackDuration - 3 * quarter, {10});
    MovieInfo movie;
    movie.tracks = {track.get()};
    const Bytes mvhd = BoxBytes([&](BoxWriter& out) { WriteMvhdBox(out, movie, MovieTiming(movie.tracks)); });
    const Bytes tkhd = BoxBytes([&](BoxWriter& out) { WriteTkhdBox(out, *track, TimingOf(*track)); });
    const Bytes mdhd = BoxBytes([&](BoxWriter& out) { WriteMdhdBox(out, *track, TimingOf(*track)); });
    // Byte 8, right after the 8-byte box header, is the version byte.
    EXPECT_EQ(mvhd[8], c.mvhd) << c.name;
    EXPECT_EQ(mvhd.size(), c.mvhd ? 120u : 108u) << c.name;
    EXPECT_EQ(tkhd[8], c.tkhd) << c.name;
    EXPECT_EQ(tkhd.size(), c.tkhd ? 104u : 92u) << c.name;
    EXPECT_EQ(mdhd[8], c.mdhd) << c.name;
    EXPECT_EQ(mdhd.size(), c.mdhd ? 44u : 32u) << c.name;
  }
}

// Tracks without samples write no trak. The next track ID is one past the highest ID written, or 2
// when none is written.
TEST(MovieBoxesTest, NextTrackIdAndWhichTracksAreWritten) {
  struct Case {
    const char* name;
    bool firstHasSamples, secondHasSamples;
    uint32_t nextTrackId;
    int traks;
  };
  const Case cases[] = {
      {"both tracks", true, true, 3, 2},
      {"only track 2", false, true, 3, 1},
      {"only track 1", true, false, 2, 1},
      {"no samples at all", false, false, 2, 0},
  };
  for (const Case& c : cases) {
    auto first = MakeTrack(VideoDesc("C264", 64, 64), 0);
    auto second = MakeTrack(AudioDesc("AAC ", 48000, 2), 1);
    if (c.firstHasSamples) AddSamples(*first, 36, 0, 100, {5});
    if (c.secondHasSamples) AddSamples(*second, 41, 0, 1024, {5});
    MovieInfo movie;
    movie.tracks = {first.get(), second.get()};
    const Bytes moov = BoxBytes([&](BoxWriter& out) { WriteMoovBox(out, movie); });
    const size_t mvhd = FindBox(moov, "mvhd");
    ASSERT_EQ(mvhd, 8u) << c.name;
    // In a version-0 mvhd, the next track ID is the last 4 of its 108 bytes.
    EXPECT_EQ(ReadU32(moov, mvhd + 104), c.nextTrackId) << c.name;
    int traks = 0;
    // Each search resumes 8 bytes past the last match, beyond that trak's own header.
    for (size_t at = FindBox(moov, "trak"); at != std::string::npos; at = FindBox(moov, "trak", at + 8)) ++traks;
    EXPECT_EQ(traks, c.traks) << c.name;
    if (!c.firstHasSamples && !c.secondHasSamples) {
      // 8 (moov header) + 108 (mvhd) + 104, the size of a udta written without metadata pairs.
      EXPECT_EQ(moov.size(), 8u + 108u + 104u) << "mvhd and udta only";
      // Offset 24 in a version-0 mvhd is the movie duration.
      EXPECT_EQ(ReadU32(moov, mvhd + 24), 0u) << "duration 0";
    }
  }
}

// Three 300 KiB samples make 900 KiB; a fourth would reach 1,200 KiB, over 1,024 KiB, so each
// chunk holds three. The seventh sample ends a chunk alone because the eighth starts 50 bytes past
// its end.
TEST(MovieBoxesTest, ChunksStopBeforeOneMebibyteAndAtGaps) {
  auto track = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  const uint32_t kSample = 300 * 1024;
  AddSamples(*track, 36, 0, 100, std::vector<uint32_t>(7, kSample));
  // A sample of another track lies between the 7th and the 8th.
  const uint64_t eighth = 36 + 7ull * kSample + 50;
  AddSamples(*track, eighth, 700, 100, {kSample});
  std::vector<std::pair<uint64_t, uint32_t>> chunks;
  ForEachChunk(*track, [&](uint64_t offset, uint32_t samples) { chunks.emplace_back(offset, samples); });
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {36, 3}, {36 + 3ull * kSample, 3}, {36 + 6ull * kSample, 1}, {eighth, 1}};
  EXPECT_EQ(chunks, expected);
}

// Media handlers are mhlr with the vide or soun subtype, while passing false writes the data
// handler dhlr with 'url '. The name is a length byte followed by its text: 45 = 8 + 4 + 4 + 4 +
// 12 + 1 + 12.
TEST(MovieBoxesTest, HandlersGolden) {
  auto video = MakeTrack(VideoDesc("C264", 64, 64), 0);
  auto audio = MakeTrack(AudioDesc("AAC ", 48000, 2), 1);
  const Golden videoHandler = Golden()
                                  .u32(45).text("hdlr").u32(0).text("mhlr").text("vide").zeros(12)
                                  .u8(12).text("VideoHandler");
  const Golden soundHandler = Golden()
                                  .u32(45).text("hdlr").u32(0).text("mhlr").text("soun").zeros(12)
                                  .u8(12).text("SoundHandler");
  const Golden dataHandler = Golden()
                                 .u32(44).text("hdlr").u32(0).text("dhlr").text("url ").zeros(12)
                                 .u8(11).text("DataHandler");
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteHdlrBox(out, *video, true); }), videoHandler.bytes());
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteHdlrBox(out, *audio, true); }), soundHandler.bytes());
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteHdlrBox(out, *audio, false); }), dataHandler.bytes());
}

TEST(MovieBoxesTest, TrackBoxLayout) {
  auto video = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  AddSamples(*video, 36, 0, 100, {5, 5});
  const Bytes trak =
      BoxBytes([&](BoxWriter& out) { WriteTrakBox(out, *video, TimingOf(*video)); });
  // Children in order, with the fixed-size media information boxes.
  const char* order[] = {"trak", "tkhd", "mdia", "mdhd", "hdlr", "minf", "vmhd", "hdlr", "dinf", "dref", "url ", "stbl"};
  size_t at = 0;
  for (const char* type : order) {
    // Each search starts 4 bytes past the previous match, so the second hdlr is found after minf
    // instead of the first hdlr under mdia again.
    const size_t found = FindBox(trak, type, at == 0 ? 0 : at + 4);
    ASSERT_NE(found, std::string::npos) << type;
    at = found;
  }
  const Golden media = Golden()
                           .u32(20).text("vmhd").u8(0).u24(1).zeros(8);
  const size_t vmhd = FindBox(trak, "vmhd");
  EXPECT_EQ(Bytes(trak.begin() + vmhd, trak.begin() + vmhd + 20), media.bytes());
  // 36 = 8 + dref's 28; dref holds one entry, a 12-byte 'url ' with flags 1 and no location.
  const Golden dinf = Golden()
                          .u32(36).text("dinf")
                          .u32(28).text("dref").u32(0).u32(1)
                          .u32(12).text("url ").u8(0).u24(1);
  const size_t dinfAt = FindBox(trak, "dinf");
  EXPECT_EQ(Bytes(trak.begin() + dinfAt, trak.begin() + dinfAt + 36), dinf.bytes());
  // The size field equals the whole output, so EndBox patched the outer size after all the
  // children were written.
  EXPECT_EQ(ReadU32(trak, 0), trak.size());

  auto empty = MakeTrack(VideoDesc("MJPG", 64, 64), 1);
  // A track with no samples writes no trak bytes at all.
  EXPECT_TRUE(BoxBytes([&](BoxWriter& out) { WriteTrakBox(out, *empty, TimingOf(*empty)); }).empty());
}

}  // namespace
}  // namespace capmux
