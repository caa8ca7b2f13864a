// Checks the test media library against real encoders and FFmpeg itself, so
// that tests built on it judge capmux and not the helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

namespace fs = std::filesystem;

// FFmpeg's info-level chatter (x264's option dump, AAC stats) drowns the
// test output; warnings and errors still show.
[[maybe_unused]] const int kQuietLogs = [] {
  av_log_set_level(AV_LOG_WARNING);
  return 0;
}();

int64_t FrameTime(int64_t i, int fps, int64_t firstPts) {
  return firstPts + av_rescale(i, kHostTicksPerSecond, fps);
}

std::vector<std::vector<uint8_t>> Payloads(const std::vector<EncodedPacket>& packets) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : packets) out.push_back(p.data);
  return out;
}

std::vector<std::span<const uint8_t>> Nals(const EncodedVideo& v,
                                           const EncodedPacket& p) {
  if (!v.lengthPrefixed) return SplitAnnexB(p.data);
  auto nals = SplitLengthPrefixed(p.data);
  return nals ? *nals : std::vector<std::span<const uint8_t>>{};
}

bool Same(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// --- H.264 ----------------------------------------------------------------

struct H264Case {
  const char* name;
  VideoOptions options;
  bool expectReorder;  // some packet presents before one decoded earlier
};

class H264EncodeTest : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264EncodeTest, PacketsMatchTheRequestedShape) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeH264(o);

  EXPECT_EQ(v.codecId, AV_CODEC_ID_H264);
  EXPECT_EQ(v.width, o.width);
  EXPECT_EQ(v.height, o.height);
  EXPECT_EQ(v.lengthPrefixed, o.lengthPrefixed);
  ASSERT_EQ(v.packets.size(), static_cast<size_t>(o.frames));
  ASSERT_FALSE(v.sps.empty());
  ASSERT_FALSE(v.pps.empty());
  EXPECT_EQ(v.sps[0], 0x67);  // nal_ref_idc 3, type 7
  EXPECT_EQ(v.pps[0], 0x68);  // nal_ref_idc 3, type 8
  EXPECT_TRUE(v.packets.front().key);

  std::vector<int64_t> pts;
  int64_t durationSum = 0;
  for (size_t i = 0; i < v.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = v.packets[i];
    if (o.lengthPrefixed) {
      EXPECT_TRUE(SplitLengthPrefixed(p.data).has_value());
    } else {
      ASSERT_GE(p.data.size(), 4u);
      EXPECT_TRUE((p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1) ||
                  (p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1));
    }
    std::set<int> types;
    for (auto nal : Nals(v, p)) {
      types.insert(NalType(nal));
      if (NalType(nal) == 7) {
        EXPECT_TRUE(Same(nal, v.sps));
      } else if (NalType(nal) == 8) {
        EXPECT_TRUE(Same(nal, v.pps));
      }
    }
    EXPECT_EQ(p.key, types.count(5) == 1) << "key flag must mark IDR pictures";
    EXPECT_TRUE(types.count(1) || types.count(5));
    // Parameter sets travel either in every key frame or nowhere in band.
    const bool expectSets = o.inBandParameterSets && p.key;
    EXPECT_EQ(types.count(7) == 1, expectSets);
    EXPECT_EQ(types.count(8) == 1, expectSets);

    EXPECT_GE(p.pts, p.dts);
    if (i > 0) {
      EXPECT_GT(p.dts, v.packets[i - 1].dts);
    }
    if (o.bFrames == 0 || o.gop == 1) {
      EXPECT_EQ(p.pts, p.dts);
    }
    pts.push_back(p.pts);
    durationSum += p.duration;
  }

  // Presentation times are exactly the frame grid, and durations tile it.
  EXPECT_EQ(std::is_sorted(pts.begin(), pts.end()), !GetParam().expectReorder);
  std::vector<int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < o.frames; ++i) {
    EXPECT_EQ(sorted[i], FrameTime(i, o.fps, o.firstPts)) << "frame " << i;
    const auto& p = *std::find_if(v.packets.begin(), v.packets.end(),
                                  [&](const EncodedPacket& q) { return q.pts == sorted[i]; });
    EXPECT_EQ(p.duration, FrameTime(i + 1, o.fps, 0) - FrameTime(i, o.fps, 0));
    // Scene cuts are off, so key frames fall exactly on the GOP grid.
    EXPECT_EQ(p.key, i % o.gop == 0) << "frame " << i;
  }
  EXPECT_EQ(durationSum, FrameTime(o.frames, o.fps, 0));
}

TEST_P(H264EncodeTest, DecodesCleanly) {
  VideoOptions o = GetParam().options;
  o.lengthPrefixed = true;  // what DecodeH264Samples takes
  const EncodedVideo v = EncodeH264(o);
  const DecodeReport r = DecodeH264Samples(MakeAvcC(v.sps, v.pps), Payloads(v.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, o.frames);
  EXPECT_EQ(r.errors, 0);
}

VideoOptions Opts(auto&& tweak) {
  VideoOptions o;
  tweak(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264EncodeTest,
    ::testing::Values(
        H264Case{"BFramesGlobalHeader", VideoOptions{}, true},
        H264Case{"NoBFrames", Opts([](VideoOptions& o) { o.bFrames = 0; }), false},
        H264Case{"InBandLengthPrefixedLateStart",
                 Opts([](VideoOptions& o) {
                   o.inBandParameterSets = true;
                   o.lengthPrefixed = true;
                   o.frames = 40;
                   o.firstPts = 36'000'000'000;  // an hour in
                 }),
                 true},
        H264Case{"AllIntra", Opts([](VideoOptions& o) { o.gop = 1; o.frames = 8; }), false},
        H264Case{"ThreeBFrames60Fps",
                 Opts([](VideoOptions& o) {
                   o.bFrames = 3;
                   o.fps = 60;
                   o.width = 176;
                   o.height = 144;
                   o.gop = 60;
                   o.frames = 61;
                 }),
                 true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(H264Encode, IsDeterministicAndFirstPtsOnlyShiftsTimes) {
  VideoOptions o;
  o.frames = 20;
  const EncodedVideo a = EncodeH264(o);
  const EncodedVideo b = EncodeH264(o);
  o.firstPts = 123'456'789;
  const EncodedVideo c = EncodeH264(o);
  EXPECT_EQ(a.sps, b.sps);
  EXPECT_EQ(a.pps, b.pps);
  ASSERT_EQ(a.packets.size(), c.packets.size());
  for (size_t i = 0; i < a.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(a.packets[i].data, b.packets[i].data);
    EXPECT_EQ(a.packets[i].data, c.packets[i].data);
    EXPECT_EQ(a.packets[i].pts + o.firstPts, c.packets[i].pts);
    EXPECT_EQ(a.packets[i].dts + o.firstPts, c.packets[i].dts);
    EXPECT_EQ(a.packets[i].duration, c.packets[i].duration);
  }
}

TEST(H264Encode, AnnexBAndLengthPrefixedCarryTheSameNals) {
  VideoOptions o;
  o.frames = 10;
  const EncodedVideo annexB = EncodeH264(o);
  o.lengthPrefixed = true;
  const EncodedVideo prefixed = EncodeH264(o);
  ASSERT_EQ(annexB.packets.size(), prefixed.packets.size());
  for (size_t i = 0; i < annexB.packets.size(); ++i)
    EXPECT_EQ(AnnexBToLengthPrefixed(annexB.packets[i].data), prefixed.packets[i].data);
}

// Damage that the decoder must report rather than conceal. Each fault is
// applied to the length-prefixed samples of a clean 30-frame encode.
struct DamageCase {
  const char* name;
  void (*damage)(std::vector<std::vector<uint8_t>>& samples);
};

class H264DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(H264DamageTest, IsReported) {
  VideoOptions o;
  o.lengthPrefixed = true;
  const EncodedVideo v = EncodeH264(o);
  auto samples = Payloads(v.packets);
  GetParam().damage(samples);
  const DecodeReport r = DecodeH264Samples(MakeAvcC(v.sps, v.pps), samples);
  EXPECT_FALSE(r.ok);
  EXPECT_GT(r.errors, 0);
  EXPECT_FALSE(r.error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264DamageTest,
    ::testing::Values(
        DamageCase{"TruncatedInterFrame", [](auto& s) { s[3].resize(s[3].size() / 2); }},
        DamageCase{"ScrambledKeyFrame",
                   [](auto& s) {
                     for (size_t i = s[0].size() / 3; i < s[0].size() / 3 + 64; ++i) s[0][i] ^= 0x5a;
                   }},
        DamageCase{"MissingFirstKeyFrame", [](auto& s) { s.erase(s.begin()); }},
        DamageCase{"AnnexBWhereLengthsExpected",
                   [](auto& s) {
                     // Start codes read as NAL lengths split the data wrongly.
                     s = Payloads(EncodeH264({}).packets);
                   }}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- MJPEG ----------------------------------------------------------------

TEST(MjpegEncode, EveryFrameIsAKeyJpegOnTheGridAndDecodes) {
  VideoOptions o;
  o.frames = 12;
  o.fps = 15;
  o.firstPts = 7;
  const EncodedVideo v = EncodeMjpeg(o);
  EXPECT_EQ(v.codecId, AV_CODEC_ID_MJPEG);
  EXPECT_TRUE(v.sps.empty());
  ASSERT_EQ(v.packets.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = v.packets[i];
    ASSERT_GE(p.data.size(), 4u);
    EXPECT_EQ(p.data[0], 0xff);  // SOI
    EXPECT_EQ(p.data[1], 0xd8);
    EXPECT_EQ(p.data[p.data.size() - 2], 0xff);  // EOI
    EXPECT_EQ(p.data.back(), 0xd9);
    EXPECT_TRUE(p.key);
    EXPECT_EQ(p.pts, FrameTime(i, 15, 7));
    EXPECT_EQ(p.dts, p.pts);
  }
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_MJPEG, {}, Payloads(v.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, 12);
}

// --- Audio ----------------------------------------------------------------

struct AacCase {
  int sampleRate, channels, frames;
  int64_t firstPts;
  std::vector<uint8_t> config;  // AAC-LC: object type 2, rate index, channels
};

class AacEncodeTest : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacEncodeTest, FramesAreOnTheSampleGridAndDecode) {
  const AacCase& c = GetParam();
  const EncodedAudio a = EncodeAac(c.sampleRate, c.channels, c.frames, c.firstPts);
  EXPECT_EQ(a.codecId, AV_CODEC_ID_AAC);
  EXPECT_EQ(a.sampleRate, c.sampleRate);
  EXPECT_EQ(a.channels, c.channels);
  EXPECT_EQ(a.config, c.config);
  ASSERT_EQ(a.packets.size(), static_cast<size_t>(c.frames));
  int64_t durationSum = 0;
  for (int i = 0; i < c.frames; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = a.packets[i];
    EXPECT_EQ(p.pts, c.firstPts + av_rescale(i * 1024, kHostTicksPerSecond, c.sampleRate));
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_TRUE(p.key);
    ASSERT_FALSE(p.data.empty());
    EXPECT_NE(p.data[0], 0xff) << "raw frames, not ADTS";
    durationSum += p.duration;
  }
  EXPECT_EQ(durationSum,
            av_rescale(int64_t{c.frames} * 1024, kHostTicksPerSecond, c.sampleRate));

  const DecodeReport r = DecodeSamples(AV_CODEC_ID_AAC, a.config, Payloads(a.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audioFrames, c.frames);
  EXPECT_EQ(r.audioSamples, int64_t{c.frames} * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AacEncodeTest,
    ::testing::Values(AacCase{48000, 2, 10, 0, {0x11, 0x90}},
                      AacCase{44100, 1, 7, 0, {0x12, 0x08}},
                      AacCase{22050, 2, 5, 3'333, {0x13, 0x90}},
                      AacCase{8000, 1, 4, 0, {0x15, 0x88}},
                      AacCase{48000, 6, 3, 90'000'000'000, {0x11, 0xb0}}),
    [](const auto& tc) {
      return std::to_string(tc.param.sampleRate) + "Hz" +
             std::to_string(tc.param.channels) + "ch";
    });

TEST(PcmS16, ChunksAreOneContinuousToneWithExactTimes) {
  const int rate = 44100, channels = 2, perPacket = 441, count = 7;
  const int64_t first = 1'000;
  const EncodedAudio a = MakePcmS16(rate, channels, perPacket, count, first);
  EXPECT_EQ(a.codecId, AV_CODEC_ID_PCM_S16LE);
  EXPECT_TRUE(a.config.empty());
  ASSERT_EQ(a.packets.size(), static_cast<size_t>(count));

  std::vector<uint8_t> joined;
  for (int i = 0; i < count; ++i) {
    const EncodedPacket& p = a.packets[i];
    EXPECT_EQ(p.data.size(), static_cast<size_t>(perPacket * channels * 2));
    EXPECT_EQ(p.pts, first + av_rescale(int64_t{i} * perPacket, kHostTicksPerSecond, rate));
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_EQ(p.duration, 100'000);  // 441 samples at 44.1 kHz
    joined.insert(joined.end(), p.data.begin(), p.data.end());
  }
  // Chunk boundaries must not restart the tone.
  const std::vector<int16_t> tone = SineS16(rate, channels, 0, perPacket * count);
  ASSERT_EQ(joined.size(), tone.size() * 2);
  for (size_t i = 0; i < tone.size(); ++i) {
    const auto s = static_cast<int16_t>(joined[2 * i] | (joined[2 * i + 1] << 8));
    ASSERT_EQ(s, tone[i]) << "sample " << i;
  }
  // Half scale, and the channels carry different tones.
  const auto [lo, hi] = std::minmax_element(tone.begin(), tone.end());
  EXPECT_EQ(*hi, 16384);
  EXPECT_EQ(*lo, -16384);
  EXPECT_NE(tone[2], tone[3]);
}

// --- NAL helpers ------------------------------------------------------------

TEST(NalHelpers, SplitAnnexBHandlesBothStartCodesAndPadding) {
  const std::vector<uint8_t> stream{
      0xaa,                    // junk before the first start code
      0, 0, 0, 1, 0x67, 1, 2,  // 4-byte start code
      0, 0, 1, 0x68, 3,        // 3-byte start code
      0, 0,                    // trailing zeros belong to no NAL
      0, 0, 1, 0x65, 0, 0, 3, 1, 4};
  const auto nals = SplitAnnexB(stream);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_TRUE(Same(nals[0], {0x67, 1, 2}));
  EXPECT_TRUE(Same(nals[1], {0x68, 3}));
  EXPECT_TRUE(Same(nals[2], {0x65, 0, 0, 3, 1, 4}));  // emulation prevention kept
  EXPECT_EQ(NalType(nals[2]), 5);
  EXPECT_TRUE(SplitAnnexB(std::vector<uint8_t>{1, 2, 3}).empty());

  EXPECT_EQ(AnnexBToLengthPrefixed(stream),
            (std::vector<uint8_t>{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3,
                                  0, 0, 0, 6, 0x65, 0, 0, 3, 1, 4}));
}

TEST(NalHelpers, SplitLengthPrefixedRejectsLengthsThatDoNotTile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::optional<size_t> nals;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"two", {0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}, 2},
      {"overrun", {0, 0, 0, 5, 0x65, 0x88}, std::nullopt},
      {"short prefix", {0, 0, 0, 1, 0x09, 0, 0}, std::nullopt},
      {"zero length", {0, 0, 0, 0, 0, 0, 0, 1, 0x09}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = SplitLengthPrefixed(c.data);
    EXPECT_EQ(got.has_value(), c.nals.has_value()) << c.name;
    if (got && c.nals) {
      EXPECT_EQ(got->size(), *c.nals) << c.name;
    }
  }
}

TEST(NalHelpers, MakeAvcCCopiesProfileAndLevelFromTheSps) {
  const std::vector<uint8_t> sps{0x67, 0x64, 0x00, 0x1f, 0xac};
  const std::vector<uint8_t> pps{0x68, 0xee};
  EXPECT_EQ(MakeAvcC(sps, pps),
            (std::vector<uint8_t>{1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 5, 0x67, 0x64,
                                  0x00, 0x1f, 0xac, 1, 0, 2, 0x68, 0xee}));
}

// --- Reading files written by FFmpeg's own muxer ---------------------------

struct MuxCase {
  const char* format;
  bool lengthPrefixed;
  int64_t firstPts;
  const char* majorBrand;
};

class FfmpegMuxRoundTrip : public ::testing::TestWithParam<MuxCase> {};

TEST_P(FfmpegMuxRoundTrip, ReaderSeesWhatWentIn) {
  const MuxCase& c = GetParam();
  VideoOptions o;
  o.lengthPrefixed = c.lengthPrefixed;
  o.firstPts = c.firstPts;
  const EncodedVideo v = EncodeH264(o);
  const EncodedAudio a = EncodeAac(48000, 2, 47, c.firstPts);  // ~1 s
  TempDir dir;
  const std::string path = dir.path(std::string("ref.") + c.format);
  std::string error;
  ASSERT_TRUE(MuxWithFfmpeg(path, c.format, &v, &a, &error)) << error;

  const ReadFile f = ReadMediaFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(f.metadata.at("major_brand"), c.majorBrand);
  ASSERT_EQ(f.streams.size(), 2u);

  const ReadStream& vs = f.streams[0];
  EXPECT_EQ(vs.type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(vs.codecId, AV_CODEC_ID_H264);
  EXPECT_EQ(vs.width, o.width);
  EXPECT_EQ(vs.height, o.height);
  EXPECT_EQ(vs.frameCount, o.frames);
  ASSERT_GE(vs.extradata.size(), 7u);
  EXPECT_EQ(vs.extradata[0], 1) << "avcC, whatever form went in";
  const ReadStream& as = f.streams[1];
  EXPECT_EQ(as.type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(as.codecId, AV_CODEC_ID_AAC);
  EXPECT_EQ(as.sampleRate, 48000);
  EXPECT_EQ(as.channels, 2);
  EXPECT_EQ(as.extradata, a.config);

  // Per stream, packets come back in decode order with their bytes (now
  // length-prefixed), key flags and times.
  size_t vi = 0, ai = 0;
  for (const ReadPacket& p : f.packets) {
    const bool isVideo = p.streamIndex == 0;
    const auto& src = isVideo ? v.packets : a.packets;
    size_t& i = isVideo ? vi : ai;
    ASSERT_LT(i, src.size());
    const EncodedPacket& e = src[i++];
    SCOPED_TRACE((isVideo ? "video " : "audio ") + std::to_string(i - 1));
    const AVRational tb = f.streams[p.streamIndex].timeBase;
    EXPECT_EQ(p.data, isVideo && !v.lengthPrefixed ? AnnexBToLengthPrefixed(e.data) : e.data);
    EXPECT_EQ(p.size, static_cast<int>(p.data.size()));
    EXPECT_EQ(p.key, e.key);
    EXPECT_FALSE(p.discard);
    EXPECT_GE(p.pos, 0);
    // Times pass through a 90 kHz / 48 kHz track clock: allow one tick of
    // rounding either way.
    EXPECT_LE(std::abs(ToHostTicks(p.pts, tb) - e.pts), 1) << p.pts;
    EXPECT_LE(std::abs(ToHostTicks(p.dts, tb) - e.dts), 1) << p.dts;
  }
  EXPECT_EQ(vi, v.packets.size());
  EXPECT_EQ(ai, a.packets.size());

  const DecodeReport r = DecodeMediaFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, o.frames);
  EXPECT_EQ(r.audioFrames, 47);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FfmpegMuxRoundTrip,
    ::testing::Values(MuxCase{"mp4", false, 0, "isom"},
                      MuxCase{"mov", true, 0, "qt  "},
                      MuxCase{"mov", false, 20'000'000, "qt  "}),
    [](const auto& tc) {
      return std::string(tc.param.format) +
             (tc.param.lengthPrefixed ? "LengthPrefixed" : "AnnexB") +
             (tc.param.firstPts ? "LateStart" : "");
    });

TEST(ReadMediaFile, PassesDemuxerOptionsAndRejectsUnknownOnes) {
  const EncodedVideo v = EncodeH264({});
  TempDir dir;
  const std::string path = dir.path("v.mp4");
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", &v, nullptr));

  // The edit list is what hides the B-frame delay; ignoring it shows it.
  const ReadFile normal = ReadMediaFile(path);
  const ReadFile raw = ReadMediaFile(path, {{"ignore_editlist", "1"}});
  ASSERT_TRUE(normal.ok) << normal.error;
  ASSERT_TRUE(raw.ok) << raw.error;
  ASSERT_FALSE(normal.packets.empty());
  ASSERT_FALSE(raw.packets.empty());
  EXPECT_EQ(normal.packets[0].pts, 0);
  EXPECT_GT(raw.packets[0].pts, 0);

  const ReadFile bad = ReadMediaFile(path, {{"no_such_option", "1"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("no_such_option"), std::string::npos) << bad.error;
}

TEST(MuxWithFfmpeg, ReportsWhatTheMuxerRefuses) {
  const EncodedAudio pcm = MakePcmS16(48000, 2, 480, 10);
  TempDir dir;
  std::string error;
  EXPECT_TRUE(MuxWithFfmpeg(dir.path("pcm.mov"), "mov", nullptr, &pcm, &error)) << error;
  EXPECT_TRUE(error.empty());
  // FFmpeg's mp4 muxer has no PCM mapping.
  EXPECT_FALSE(MuxWithFfmpeg(dir.path("pcm.mp4"), "mp4", nullptr, &pcm, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(MuxWithFfmpeg(dir.path("x.mp4"), "no-such-format", nullptr, &pcm, &error));

  const DecodeReport r = DecodeMediaFile(dir.path("pcm.mov"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audioSamples, 4800);
}

// Broken files: each must come back as not ok, never as a clean decode.
struct BrokenFileCase {
  const char* name;
  // Rewrites the good file at `path`; `f` is what the reader saw in it.
  void (*breakFile)(const std::string& path, const ReadFile& f);
};

class DecodeBrokenFile : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(DecodeBrokenFile, IsReported) {
  VideoOptions o;
  o.frames = 30;
  const EncodedVideo v = EncodeH264(o);
  const EncodedAudio a = EncodeAac(48000, 2, 20);
  TempDir dir;
  const std::string path = dir.path("broken.mp4");
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", &v, &a));
  const ReadFile f = ReadMediaFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(DecodeMediaFile(path).ok);

  GetParam().breakFile(path, f);
  const DecodeReport r = DecodeMediaFile(path);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

void Overwrite(const std::string& path, int64_t pos, size_t count, uint8_t value) {
  std::fstream file(PathFromUtf8(path), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(pos);
  const std::vector<char> junk(count, static_cast<char>(value));
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBrokenFile,
    ::testing::Values(
        BrokenFileCase{"Missing", [](const std::string& path, const ReadFile&) { fs::remove(PathFromUtf8(path)); }},
        BrokenFileCase{"TruncatedBeforeMoov",
                       [](const std::string& path, const ReadFile&) {
                         fs::resize_file(PathFromUtf8(path), fs::file_size(PathFromUtf8(path)) / 2);
                       }},
        BrokenFileCase{"GarbledKeyFrame",
                       [](const std::string& path, const ReadFile& f) {
                         // Keep the length prefix, ruin the slice data.
                         const ReadPacket& key = *std::find_if(
                             f.packets.begin(), f.packets.end(),
                             [](const ReadPacket& p) { return p.streamIndex == 0 && p.key; });
                         Overwrite(path, key.pos + key.size / 2, 200, 0xff);
                       }},
        BrokenFileCase{"GarbledAudio",
                       [](const std::string& path, const ReadFile& f) {
                         for (const ReadPacket& p : f.packets)
                           if (p.streamIndex == 1 && p.dts > 0) {
                             Overwrite(path, p.pos, static_cast<size_t>(p.size), 0x00);
                             return;
                           }
                       }}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- ffprobe ------------------------------------------------------------

TEST(FfprobeJson, QuotesAwkwardPathsAndReportsExitStatus) {
  const EncodedVideo v = EncodeMjpeg({});
  TempDir dir;
  // Quotes, spaces and shell metacharacters must reach ffprobe verbatim.
  const std::string path = dir.path("it's a $(touch pwned) `x` & file.mov");
  ASSERT_TRUE(MuxWithFfmpeg(path, "mov", &v, nullptr));

  int status = -2;
  const std::string json = FfprobeJson(path, "-show_streams -of json", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(json.find("\"codec_name\": \"mjpeg\""), std::string::npos) << json;
  EXPECT_FALSE(fs::exists("pwned"));

  FfprobeJson(dir.path("absent.mp4"), "-show_streams", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace capmux::testing
