// Sample descriptions and sample tables, byte for byte.
#include "mp4/sample_table_boxes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "box_bytes.h"
#include "mp4/codec_entry_boxes.h"
#include "mp4/movie_boxes.h"
#include "mp4/codec_tags.h"
#include "track_fixtures.h"

namespace capmux {
namespace {

using testing::AddSamples;
using testing::AudioDesc;
using testing::BoxBytes;
using testing::Bytes;
using testing::FindBox;
using testing::Golden;
using testing::MakeTrack;
using testing::ReadU32;
using testing::VideoDesc;

// Points the track's decoder-specific configuration at the bytes of info; they come back as the
// payload of the esds's 0x05 descriptor.
void SetDecoderSpecificInfo(Mp4Track& track, const Bytes& info) {
  CaptureCodecConfig config;
  config.kind = kCaptureConfigDecoderSpecific;
  config.data1 = info.data();
  config.size1 = static_cast<int32_t>(info.size());
  track.codecConfig = std::make_unique<CodecConfigCopy>(config);
}

// The esds of an AAC track with 2 bytes of configuration: 200 bytes over
// 2,048 samples at 48 kHz average 37,500 bit/s; 128,000 was declared.
Golden AacEsds() {
  // Each descriptor header is a tag byte plus a 4-byte length. The outer length is 34 = 3 (ID and
  // flags) + 25 (the 0x04 header and its 20) + 6 (the 0x06 header and its 1). The 0x04 body is 13
  // bytes plus the 7-byte 0x05 descriptor, with the maximum and then the average rate. The box is
  // 12 + 5 + 34 = 51 bytes.
  return Golden()
      .u32(51).text("esds").u32(0)
      .u8(0x03).u8(0x80).u8(0x80).u8(0x80).u8(34).u16(2).u8(0)
      .u8(0x04).u8(0x80).u8(0x80).u8(0x80).u8(20).u8(0x40).u8(0x15).u24(0).u32(128000).u32(37500)
      .u8(0x05).u8(0x80).u8(0x80).u8(0x80).u8(2).u8(0x11).u8(0x90)
      .u8(0x06).u8(0x80).u8(0x80).u8(0x80).u8(1).u8(0x02);
}

// Two 100-byte samples of 1,024 frames each at sampleRate, with the two configuration bytes that
// AacEsds expects.
std::unique_ptr<Mp4Track> AacTrack(uint32_t sampleRate) {
  auto track = MakeTrack(AudioDesc("AAC ", sampleRate, 2), 1);
  AddSamples(*track, 36, 0, 1024, {100, 100});
  SetDecoderSpecificInfo(*track, {0x11, 0x90});
  return track;
}

TEST(SampleTableBoxesTest, EsdsOfAnAacTrack) {
  auto track = AacTrack(48000);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteEsdsBox(out, *track); }), AacEsds().bytes());
}

// The length always takes four bytes of 7 bits each, with the high bit set on the first three: 1
// becomes 80 80 80 01, and 0x0FFFFFFF, the largest 28-bit value, becomes FF FF FF 7F.
TEST(SampleTableBoxesTest, DescriptorHeaderLengthForm) {
  EXPECT_EQ(BoxBytes([](BoxWriter& out) { PutDescriptorHeader(out, 0x06, 1); }),
            (Bytes{0x06, 0x80, 0x80, 0x80, 0x01}));
  EXPECT_EQ(BoxBytes([](BoxWriter& out) { PutDescriptorHeader(out, 0x05, 0x0FFFFFFF); }),
            (Bytes{0x05, 0xFF, 0xFF, 0xFF, 0x7F}));
}

// 143 = 52 + 91. The 52 are a 16-byte entry head, 8 bytes of version, revision and vendor, 12 of
// sound fields and 16 of version-1 fields. The wave box is 8 + 12 (frma) + 12 (mp4a) + 51 (esds) +
// 8 (an empty closing box). The rate of 48,000 fits the 16.16 rate field, so version 1 suffices.
TEST(SampleTableBoxesTest, AacSampleEntryAt48kHz) {
  auto track = AacTrack(48000);
  const Golden entry = Golden()
                           .u32(52 + 91).text("mp4a").zeros(6).u16(1)
                           .u16(1).u16(0).u32(0)                      // version 1
                           .u16(2).u16(16).u16(0xFFFE).u16(0).u16(48000).u16(0)
                           .u32(1024).u32(0).u32(0).u32(2)
                           .u32(91).text("wave")
                           .u32(12).text("frma").text("mp4a")
                           .u32(12).text("mp4a").text("a4pm")       // the tag, big-endian
                           .raw(AacEsds())
                           .u32(8).u32(0);
  const Bytes stsd = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *track); });
  ASSERT_EQ(stsd.size(), 16 + entry.bytes().size());
  // The stsd head: 8-byte header, a zero version word and an entry count of 1, followed by the
  // entry.
  EXPECT_EQ(Bytes(stsd.begin(), stsd.begin() + 16), Golden().u32(16 + 143).text("stsd").u32(0).u32(1).bytes());
  EXPECT_EQ(Bytes(stsd.begin() + 16, stsd.end()), entry.bytes());
}

// The rate decides the version: 96,000 does not fit the 16-bit integer part of the rate field, so
// both 96 kHz entries use version 2, which carries the rate as a double. PCM at 44.1 kHz stays
// version 0 as 'sowt' with no extension, and only AAC keeps a wave box.
TEST(SampleTableBoxesTest, SoundDescriptionVersions) {
  struct Case {
    const char* name;
    CaptureStreamDesc desc;
    const char* type;
    uint16_t version;
    bool wave;
    uint32_t bitsPerChannel, lpcmFlags;  // version 2 only
  };
  const Case cases[] = {
      {"AAC at 96 kHz", AudioDesc("AAC ", 96000, 2), "mp4a", 2, true, 0, 0},
      {"PCM at 44.1 kHz", AudioDesc("S16L", 44100, 2), "sowt", 0, false, 0, 0},
      {"PCM at 96 kHz", AudioDesc("S16L", 96000, 2), "lpcm", 2, false, 16, 12},
  };
  for (const Case& c : cases) {
    auto track = MakeTrack(c.desc, 0);
    AddSamples(*track, 36, 0, 1024, {100});
    const Bytes stsd = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *track); });
    // Each case writes one 100-byte sample of 1,024 frames; the entry starts after the 16-byte
    // stsd head.
    const size_t entry = 16;
    EXPECT_EQ(std::string(stsd.begin() + entry + 4, stsd.begin() + entry + 8), c.type) << c.name;
    // Byte 16 of the entry, after its 8-byte header, 6 reserved bytes and the 2-byte reference
    // index, starts the 16-bit version.
    EXPECT_EQ(ReadU32(stsd, entry + 16) >> 16, c.version) << c.name;
    EXPECT_EQ(FindBox(stsd, "wave") != std::string::npos, c.wave) << c.name;
    if (c.version == 0) {
      // Compression id 0: uncompressed frames, one table sample each.
      const Golden body = Golden().u16(2).u16(16).u16(0).u16(0).u16(44100).u16(0);
      // Channels, bits, compression id, packet size and the 16.16 rate of 44,100, and the entry
      // ends there.
      EXPECT_EQ(Bytes(stsd.begin() + entry + 24, stsd.end()), body.bytes()) << c.name << ": no extension";
    }
    if (c.version == 2) {
      const Golden body = Golden()
                              .u16(3).u16(16).u16(0xFFFE).u16(0).u32(0x00010000).u32(72)
                              .u64(0x40F7700000000000ull)  // 96,000.0
                              .u32(2).u32(0x7F000000).u32(c.bitsPerChannel).u32(c.lpcmFlags).u32(0).u32(1);
      // The first 48 bytes after the version fields; across the two cases only the bits per
      // channel and the flags differ, and AAC leaves both 0.
      EXPECT_EQ(Bytes(stsd.begin() + entry + 24, stsd.begin() + entry + 24 + 48), body.bytes()) << c.name;
    }
  }
}

// 24-bit little-endian and 32-bit float big-endian PCM each use version 1 with one sample per
// packet, plus a 10-byte enda box whose 16-bit value is 1 for little-endian and 0 for big-endian.
TEST(SampleTableBoxesTest, WidePcmCarriesItsByteOrder) {
  struct Case {
    AVCodecID codecId;
    const char* type;
    uint16_t enda;
  };
  for (const Case& c : {Case{AV_CODEC_ID_PCM_S24LE, "in24", 1}, Case{AV_CODEC_ID_PCM_F32BE, "fl32", 0}}) {
    auto track = MakeTrack(AudioDesc("S16L", 48000, 2), 0);
    track->codecId = c.codecId;
    // The description still names S16L, so the tag is set here to match the new codec id.
    track->codecTag = GetMp4CodecTag(c.codecId, kMediaKindAudio);
    AddSamples(*track, 36, 0, 1, {6});
    const Bytes stsd = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *track); });
    // Offsets into stsd: 16 + 4 for the entry type, 16 + 16 for the version, and 16 + 36 for the
    // first version-1 field.
    EXPECT_EQ(std::string(stsd.begin() + 20, stsd.begin() + 24), c.type);
    EXPECT_EQ(ReadU32(stsd, 32) >> 16, 1u) << "version 1";
    EXPECT_EQ(ReadU32(stsd, 52), 1u) << "one sample per packet";
    const size_t enda = FindBox(stsd, "enda");
    ASSERT_NE(enda, std::string::npos);
    // 10 = 8 header bytes + the 16-bit value.
    EXPECT_EQ(ReadU32(stsd, enda), 10u);
    EXPECT_EQ(ReadU32(stsd, enda + 8) >> 16, c.enda);
  }
}

TEST(SampleTableBoxesTest, VideoSampleEntries) {
  auto h264 = MakeTrack(VideoDesc("C264", 1280, 720), 0);
  h264->vosData = {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 1, 0x68};
  // The 78-byte video entry body shared by both codecs, with the 1280 × 720 dimensions and a
  // zeroed 32-byte compressor name.
  const Golden entryHead = Golden()
                               .zeros(6).u16(1).u16(0).u16(0).text("QVMP").u32(512).u32(512)
                               .u16(1280).u16(720).u32(0x00480000).u32(0x00480000).u32(0).u16(1)
                               .zeros(32).u16(24).u16(0xFFFF);
  // avc1 carries vosData unchanged as its avcC child; the jpeg entry below has no child, so it is
  // 86 = 8 + 78 bytes.
  const Golden avc1 = Golden()
                          .u32(86 + 8 + 13).text("avc1").raw(entryHead)
                          .u32(8 + 13).text("avcC").raw(h264->vosData);
  const Bytes stsd = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *h264); });
  EXPECT_EQ(Bytes(stsd.begin() + 16, stsd.end()), avc1.bytes());

  auto mjpeg = MakeTrack(VideoDesc("MJPG", 1280, 720), 0);
  const Bytes jpeg = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *mjpeg); });
  EXPECT_EQ(Bytes(jpeg.begin() + 16, jpeg.end()), Golden().u32(86).text("jpeg").raw(entryHead).bytes());
}

// Opus: an ISO sound entry at 48 kHz (whatever rate the host named) whose
// dOps carries the record, and a 'roll' group: a reader starting at a
// sample decodes the packets that cover 80 ms before it.
TEST(SampleTableBoxesTest, OpusEntryAndRollGroup) {
  // The host names 16 kHz, yet the entry written says 48,000.
  auto track = MakeTrack(AudioDesc("OPUS", 16000, 2), 1);
  AddSamples(*track, 36, 0, 960, {40, 41, 42, 43, 44, 45, 46});  // 20 ms packets
  track->vosData = {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0};  // dOps: pre-skip 312, 48 kHz
  // 36 = 16-byte head + 8 + 12 bytes of version-0 sound fields; dOps is 8 + the 11 bytes of
  // vosData.
  const Golden entry = Golden()
                           .u32(36 + 19).text("Opus").zeros(6).u16(1)
                           .u16(0).u16(0).u32(0)                      // version 0
                           .u16(2).u16(16).u16(0).u16(0).u16(48000).u16(0)
                           .u32(19).text("dOps").raw(track->vosData);
  const Bytes stsd = BoxBytes([&](BoxWriter& out) { WriteStsdBox(out, *track); });
  EXPECT_EQ(Bytes(stsd.begin() + 16, stsd.end()), entry.bytes());

  // 3,840 samples are four packets: the first four have too few before them.
  const Golden roll = Golden()
                          .u32(26).text("sgpd").u8(1).u24(0).text("roll").u32(2).u32(1).u16(0xFFFC)
                          .u32(36).text("sbgp").u32(0).text("roll").u32(2).u32(4).u32(0).u32(3).u32(1);
  // 3,840 is the pre-roll in 48 kHz samples, 80 ms.
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteRollGroupBoxes(out, *track, 3840); }), roll.bytes());

  // 60 ms packets need two; 120 ms ones a single packet.
  for (const auto& [delta, distance] : {std::pair{2880, 2u}, std::pair{5760, 1u}}) {
    auto longer = MakeTrack(AudioDesc("OPUS", 48000, 1), 1);
    AddSamples(*longer, 36, 0, delta, {40, 40, 40, 40});
    const Bytes boxes = BoxBytes([&](BoxWriter& out) { WriteRollGroupBoxes(out, *longer, 3840); });
    // Bytes 24 and 25 hold the sgpd's distance; byte 46 is the first sbgp run, the samples that
    // have too little audio before them.
    EXPECT_EQ(boxes[24] << 8 | boxes[25], 0x10000 - distance) << delta;
    EXPECT_EQ(ReadU32(boxes, 26 + 20), distance) << "samples without a roll";
  }
  // Wild time stamps (a damaged dump, a host gone wrong): a step longer
  // than the pre-roll covers it alone, and the sums do not overflow.
  auto wild = MakeTrack(AudioDesc("OPUS", 48000, 1), 1);
  // One step between neighbours here lies outside the int64 range and the others come close to it;
  // each is far longer than 3,840.
  const int64_t wildDts[] = {0, int64_t{1} << 62, std::numeric_limits<int64_t>::min() + 10, 0};
  for (size_t i = 0; i < std::size(wildDts); ++i) {
    SampleEntry e;
    e.pos = 36 + 40 * i;
    e.size = 40;
    e.dts = wildDts[i];
    e.flags = kSampleFlagSync;
    // Each packet is added with a duration of 960.
    wild->AddSample(e, 960);
  }
  const Bytes wildBoxes = BoxBytes([&](BoxWriter& out) { WriteRollGroupBoxes(out, *wild, 3840); });
  ASSERT_FALSE(wildBoxes.empty());
  // A distance of -1: every step is longer than the pre-roll.
  EXPECT_EQ(wildBoxes[24] << 8 | wildBoxes[25], 0xFFFF) << "one packet back";
  // Too short to reach the pre-roll anywhere: no group at all.
  auto brief = MakeTrack(AudioDesc("OPUS", 48000, 1), 1);
  AddSamples(*brief, 36, 0, 960, {40, 40});
  // Two 20 ms packets total 1,920, below 3,840, so no sample has enough audio before it.
  EXPECT_TRUE(BoxBytes([&](BoxWriter& out) { WriteRollGroupBoxes(out, *brief, 3840); }).empty());
}

// Deltas are dts differences; the last sample's comes from the track duration. A lone sample of
// zero duration takes one frame period, 10,000,000 / frame rate truncated: 333,333 at 30 fps. A
// frame rate of 0, NaN or infinity gives 0, and 1e-9 would give 1e16, capped at 0xFFFFFFFF. Equal
// neighbouring deltas merge into one run.
TEST(SampleTableBoxesTest, TimeToSample) {
  struct Case {
    const char* name;
    double frameRate;
    std::vector<int64_t> dts;
    int64_t trackDuration;
    Golden expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The second case has deltas 333,333, 333,334 and 333,333, and the last is 1,333,333 - 1,000,000
  // = 333,333, so the runs are (1, 333,333), (1, 333,334) and (2, 333,333).
  const Case cases[] = {
      {"25 fps: one run", 25, {0, 400000, 800000}, 1200000,
       Golden().u32(24).text("stts").u32(0).u32(1).u32(3).u32(400000)},
      {"runs follow the deltas", 30, {0, 333333, 666667, 1000000}, 1333333,
       Golden().u32(40).text("stts").u32(0).u32(3).u32(1).u32(333333).u32(1).u32(333334).u32(2).u32(333333)},
      {"a steady step and a last sample of its own length", 25, {0, 400000, 800000}, 900000,
       Golden().u32(32).text("stts").u32(0).u32(2).u32(2).u32(400000).u32(1).u32(100000)},
      {"a steady step broken by the last step", 25, {0, 400000, 800000, 1300000}, 1700000,
       Golden().u32(40).text("stts").u32(0).u32(3).u32(2).u32(400000).u32(1).u32(500000).u32(1).u32(400000)},
      {"a lone sample at 30 fps lasts one frame", 30, {0}, 0,
       Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(333333)},
      {"a lone sample with its own duration keeps it", 30, {0}, 1000,
       Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(1000)},
      {"frame rate 0 gives no period", 0, {0}, 0, Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(0)},
      {"frame rate NaN gives no period", nan, {0}, 0, Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(0)},
      {"infinite frame rate gives no period", inf, {0}, 0,
       Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(0)},
      {"a tiny frame rate is capped", 1e-9, {0}, 0,
       Golden().u32(24).text("stts").u32(0).u32(1).u32(1).u32(0xFFFFFFFF)},
      {"no samples", 30, {}, 0, Golden().u32(16).text("stts").u32(0).u32(0)},
  };
  for (const Case& c : cases) {
    auto track = MakeTrack(VideoDesc("C264", 64, 64, c.frameRate), 0);
    // Each sample lasts until the next; the last, until the track's end.
    for (size_t i = 0; i < c.dts.size(); ++i) {
      AddSamples(*track, 36, c.dts[i], i + 1 < c.dts.size() ? 0 : c.trackDuration - c.dts[i], {5});
    }
    // An empty track still writes the 16-byte stts with a count of 0.
    EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteSttsBox(out, *track, TimingOf(*track)); }), c.expected.bytes()) << c.name;
  }
}

TEST(SampleTableBoxesTest, SyncSamplesAndCompositionOffsets) {
  auto track = MakeTrack(VideoDesc("C264", 64, 64, 25), 0);
  // 150 samples at 25 fps, with every 50th a sync sample: their 1-based numbers 1, 51 and 101 fill
  // a 28-byte stss.
  for (int i = 0; i < 150; ++i) AddSamples(*track, 36 + i * 10ull, i * 400000LL, 400000, {10}, i % 50 == 0);
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStssBox(out, *track); }),
            Golden().u32(28).text("stss").u32(0).u32(3).u32(1).u32(51).u32(101).bytes());
  const Bytes stbl =
      BoxBytes([&](BoxWriter& out) { WriteStblBox(out, *track, TimingOf(*track)); });
  EXPECT_NE(FindBox(stbl, "stss"), std::string::npos);
  EXPECT_EQ(FindBox(stbl, "ctts"), std::string::npos) << "no B-frames, no ctts";

  auto allKeys = MakeTrack(VideoDesc("MJPG", 64, 64, 25), 0);
  AddSamples(*allKeys, 36, 0, 400000, {10});
  // The last two arguments mark the sample as a sync sample and give it a composition offset, here
  // 800,000.
  AddSamples(*allKeys, 46, 400000, 400000, {20}, true, 800000);
  AddSamples(*allKeys, 66, 800000, 400000, {30}, true, -400000);
  const Bytes allKeysStbl =
      BoxBytes([&](BoxWriter& out) { WriteStblBox(out, *allKeys, TimingOf(*allKeys)); });
  EXPECT_EQ(FindBox(allKeysStbl, "stss"), std::string::npos) << "every sample is a sync sample";
  const size_t ctts = FindBox(allKeysStbl, "ctts");
  ASSERT_NE(ctts, std::string::npos);
  // The third is shown 400,000 before it is decoded: every offset goes up by
  // as much, so that none is negative and each frame keeps its place.
  const Golden expectedCtts = Golden()
                                  .u32(40).text("ctts").u32(0).u32(3)
                                  .u32(1).u32(400000).u32(1).u32(1200000).u32(1).u32(0);
  EXPECT_EQ(Bytes(allKeysStbl.begin() + ctts, allKeysStbl.begin() + ctts + 40), expectedCtts.bytes());
  // The same 400,000 appears as the track's composition shift and as its media time.
  const TrackTiming timing = TimingOf(*allKeys);
  EXPECT_EQ(timing.compositionShift, 400000);
  EXPECT_EQ(timing.mediaTime, 400000) << "presented from the first sample";
}

TEST(SampleTableBoxesTest, SizesChunksAndOffsets) {
  auto uniform = MakeTrack(AudioDesc("AAC ", 48000, 2), 0);
  // Four samples of 6 bytes need no table: stsz stores 6 once, with a count of 4, in 20 bytes.
  AddSamples(*uniform, 36, 0, 1024, {6, 6, 6, 6});
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStszBox(out, *uniform); }),
            Golden().u32(20).text("stsz").u32(0).u32(6).u32(4).bytes());

  auto varied = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  AddSamples(*varied, 36, 0, 100, {5, 7});
  // The third sample starts at 100, not at 48 where the second ends, so it opens chunk 2.
  AddSamples(*varied, 100, 200, 100, {9});  // a gap: a new chunk
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStszBox(out, *varied); }),
            Golden().u32(32).text("stsz").u32(0).u32(0).u32(3).u32(5).u32(7).u32(9).bytes());
  // Each stsc row holds first chunk, samples per chunk and description index: (1, 2, 1) and (2, 1,
  // 1).
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStscBox(out, *varied); }),
            Golden().u32(40).text("stsc").u32(0).u32(2).u32(1).u32(2).u32(1).u32(2).u32(1).u32(1).bytes());
  // stco holds only the chunk starts, 36 and 100.
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteChunkOffsetBox(out, *varied); }),
            Golden().u32(24).text("stco").u32(0).u32(2).u32(36).u32(100).bytes());

  // Equal chunks share one row.
  auto even = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  AddSamples(*even, 36, 0, 100, {5, 5});
  AddSamples(*even, 100, 200, 100, {5, 5});
  // A single row (1, 2, 1) covers both chunks of two samples.
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteStscBox(out, *even); }),
            Golden().u32(28).text("stsc").u32(0).u32(1).u32(1).u32(2).u32(1).bytes());

  // The last sample beyond 4 GiB switches this track to 64-bit offsets.
  auto large = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  AddSamples(*large, 36, 0, 100, {5});
  AddSamples(*large, 0x100000000ull, 100, 100, {5});
  // 0x100000000 does not fit 32 bits, so every offset of this track becomes 64-bit.
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteChunkOffsetBox(out, *large); }),
            Golden().u32(32).text("co64").u32(0).u32(2).u64(36).u64(0x100000000ull).bytes());
  // A chunk that starts below 4 GiB keeps 32-bit offsets though its last sample lies beyond.
  auto straddling = MakeTrack(VideoDesc("MJPG", 64, 64), 0);
  AddSamples(*straddling, 36, 0, 100, {5});
  AddSamples(*straddling, 0xFFFFFFF0ull, 100, 100, {0x20, 0x20});
  // The two 0x20-byte samples are contiguous, so they form one chunk at 0xFFFFFFF0, whose offset
  // fits in 32 bits.
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteChunkOffsetBox(out, *straddling); }),
            Golden().u32(24).text("stco").u32(0).u32(2).u32(36).u32(0xFFFFFFF0u).bytes());
}

// The maximum is the declared 128,000 unless that is below the measured average, as the 1,000 of
// declaredLow is; a sample of zero duration gives an average of 0.
TEST(SampleTableBoxesTest, BitRates) {
  auto track = AacTrack(48000);
  const TrackBitRates rates = ComputeBitRates(*track);
  EXPECT_EQ(rates.average, 37500u);
  EXPECT_EQ(rates.maximum, 128000u);
  CaptureStreamDesc lowRate = AudioDesc("AAC ", 48000, 2);
  lowRate.audioBitRate = 1000;
  auto declaredLow = MakeTrack(lowRate, 1);
  AddSamples(*declaredLow, 36, 0, 1024, {100, 100});
  EXPECT_EQ(ComputeBitRates(*declaredLow).maximum, 37500u) << "at least the measured average";
  auto instant = MakeTrack(AudioDesc("AAC ", 48000, 2), 1);
  AddSamples(*instant, 36, 0, 0, {100});
  EXPECT_EQ(ComputeBitRates(*instant).average, 0u) << "no duration, no rate";
}

}  // namespace
}  // namespace capmux
