// Checks the test media library against real encoders and FFmpeg itself, so
// that tests built on it judge capmux and not the helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

namespace fs = std::filesystem;

// FFmpeg's info-level chatter (x264's option dump, AAC stats) drowns the
// test output; warnings and errors still show.
[[maybe_unused]] const int kQuietLogs = [] {
  // The lambda runs during static initialisation, before any test body, so every encode and decode
  // in the binary logs at the lowered level.
  av_log_set_level(AV_LOG_WARNING);
  return 0;
}();

// Each time is rescaled from the frame index rather than built by adding a fixed step, so rounding
// never builds up. The tests take 441 samples at 44.1 kHz to last 100'000 ticks, so the host clock
// runs at ten million ticks a second. At 30 fps, av_rescale rounds to nearest: frame 1 lands on
// 333333 and frame 2 on 666667. Since firstPts is added after the rescale, differences between
// frames do not depend on it.
int64_t FrameTime(int64_t i, int fps, int64_t firstPts) {
  return firstPts + av_rescale(i, kHostTicksPerSecond, fps);
}

// Keeps only the bytes of each packet, in order, and drops times and key flags, giving the sample
// list that the decode helpers take.
std::vector<std::vector<uint8_t>> Payloads(const std::vector<EncodedPacket>& packets) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : packets) out.push_back(p.data);
  return out;
}

// A length-prefixed packet whose lengths do not tile gives an empty list, so type checks over it
// find no NALs instead of reading out of bounds.
std::vector<std::span<const uint8_t>> Nals(const EncodedVideo& v,
                                           const EncodedPacket& p) {
  if (!v.lengthPrefixed) return SplitAnnexB(p.data);
  auto nals = SplitLengthPrefixed(p.data);
  return nals ? *nals : std::vector<std::span<const uint8_t>>{};
}

// Passing both ends makes a length mismatch compare unequal instead of reading past the end of b.
bool Same(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// HEVC, AV1 and Opus come from optional FFmpeg libraries; the Windows test
// build has none of them.
#define SKIP_UNLESS_CODEC(id)                                                   \
  if (!CanEncode(id) || !CanDecode(id))                                         \
  GTEST_SKIP() << avcodec_get_name(id) << " is not in this FFmpeg build"

// Options for the small, quick encodes of the newer codecs.
VideoOptions Small(auto&& tweak) {
  // The tweak runs after the small size is set, so a case may still override width and height, as
  // TinyPicture does.
  VideoOptions o;
  o.width = 160;
  o.height = 120;
  tweak(o);
  return o;
}

// Frame-grid checks shared by the video encoders: presentation times are
// exactly the grid, durations tile it, key frames fall on the GOP, and dts
// rise. Returns whether some packet presents before one decoded earlier.
bool ExpectFrameGrid(const EncodedVideo& v, const VideoOptions& o) {
  // Uses EXPECT rather than ASSERT so the remaining checks still run on a wrong count. The loop
  // below is bounded by the real size for that reason.
  EXPECT_EQ(v.packets.size(), static_cast<size_t>(o.frames));
  std::vector<int64_t> pts;
  int64_t durationSum = 0;
  for (size_t i = 0; i < v.packets.size(); ++i) {
    const EncodedPacket& p = v.packets[i];
    EXPECT_GE(p.pts, p.dts) << "packet " << i;
    if (i > 0) {
      EXPECT_GT(p.dts, v.packets[i - 1].dts) << "packet " << i;
    }
    pts.push_back(p.pts);
    durationSum += p.duration;
  }
  // Sorting the presentation times gives display order, so the i-th smallest must be frame i's
  // grid time, whatever order the encoder emitted.
  std::vector<int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < o.frames && i < static_cast<int>(sorted.size()); ++i) {
    EXPECT_EQ(sorted[i], FrameTime(i, o.fps, o.firstPts)) << "frame " << i;
    // sorted[i] was taken from some packet, so find_if always finds one. With duplicate times it
    // picks the first.
    const auto& p = *std::find_if(v.packets.begin(), v.packets.end(),
                                  [&](const EncodedPacket& q) { return q.pts == sorted[i]; });
    // Durations alternate with the rounding. At 30 fps they run 333333, 333334, 333333 ticks, so
    // each frame's length is read off the grid, not taken as fixed.
    EXPECT_EQ(p.duration, FrameTime(i + 1, o.fps, 0) - FrameTime(i, o.fps, 0)) << "frame " << i;
    EXPECT_EQ(p.key, i % o.gop == 0) << "frame " << i;
  }
  // The per-frame differences telescope, so the sum must equal the grid time of the frame just
  // past the end.
  EXPECT_EQ(durationSum, FrameTime(o.frames, o.fps, 0));
  // The order is checked in emission, that is decode, order: unsorted means some packet presents
  // before one decoded earlier.
  return !std::is_sorted(pts.begin(), pts.end());
}

// --- H.264 ----------------------------------------------------------------

struct H264Case {
  // Becomes the test name suffix through the name generator of the instantiation.
  const char* name;
  // The encoder options; every shape check below derives its expectation from these.
  VideoOptions options;
  bool expectReorder;  // some packet presents before one decoded earlier
};

// The fixture adds nothing; it exists to bind H264Case as the parameter type.
class H264EncodeTest : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264EncodeTest, PacketsMatchTheRequestedShape) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeH264(o);

  EXPECT_EQ(v.codecId, AV_CODEC_ID_H264);
  EXPECT_EQ(v.width, o.width);
  EXPECT_EQ(v.height, o.height);
  EXPECT_EQ(v.lengthPrefixed, o.lengthPrefixed);
  // ASSERT here, because the loops below index packets by frame number up to o.frames.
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
    // Length-prefixed packets must tile exactly. Annex B packets must open with a 3-byte or 4-byte
    // start code.
    if (o.lengthPrefixed) {
      EXPECT_TRUE(SplitLengthPrefixed(p.data).has_value());
    } else {
      // The size guard comes first, since the check below reads up to data[3].
      ASSERT_GE(p.data.size(), 4u);
      EXPECT_TRUE((p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1) ||
                  (p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1));
    }
    // A set is enough here: the checks below only ask whether a type is present.
    std::set<int> types;
    for (auto nal : Nals(v, p)) {
      types.insert(NalType(nal));
      if (NalType(nal) == 7) {
        EXPECT_TRUE(Same(nal, v.sps));
      } else if (NalType(nal) == 8) {
        EXPECT_TRUE(Same(nal, v.pps));
      }
    }
    // Type 5 is the IDR slice, so the key flag must be set exactly on packets that carry one.
    EXPECT_EQ(p.key, types.count(5) == 1) << "key flag must mark IDR pictures";
    // Every packet must hold at least one picture slice, IDR (5) or non-IDR (1).
    EXPECT_TRUE(types.count(1) || types.count(5));
    // Parameter sets travel either in every key frame or nowhere in band.
    const bool expectSets = o.inBandParameterSets && p.key;
    // Types 7 and 8 are the SPS and PPS, which the loop above also compared byte for byte with the
    // stored sets.
    EXPECT_EQ(types.count(7) == 1, expectSets);
    EXPECT_EQ(types.count(8) == 1, expectSets);

    EXPECT_GE(p.pts, p.dts);
    if (i > 0) {
      EXPECT_GT(p.dts, v.packets[i - 1].dts);
    }
    // Without B-frames, or with every frame intra, there is nothing to reorder, so decode and
    // presentation times coincide.
    if (o.bFrames == 0 || o.gop == 1) {
      EXPECT_EQ(p.pts, p.dts);
    }
    pts.push_back(p.pts);
    durationSum += p.duration;
  }

  // Presentation times are exactly the frame grid, and durations tile it.
  EXPECT_EQ(std::is_sorted(pts.begin(), pts.end()), !GetParam().expectReorder);
  // Index access up to o.frames is in range because of the size ASSERT above.
  std::vector<int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < o.frames; ++i) {
    EXPECT_EQ(sorted[i], FrameTime(i, o.fps, o.firstPts)) << "frame " << i;
    const auto& p = *std::find_if(v.packets.begin(), v.packets.end(),
                                  [&](const EncodedPacket& q) { return q.pts == sorted[i]; });
    // The offset cancels in a difference, so the grid is evaluated from 0.
    EXPECT_EQ(p.duration, FrameTime(i + 1, o.fps, 0) - FrameTime(i, o.fps, 0));
    // Scene cuts are off, so key frames fall exactly on the GOP grid.
    EXPECT_EQ(p.key, i % o.gop == 0) << "frame " << i;
  }
  EXPECT_EQ(durationSum, FrameTime(o.frames, o.fps, 0));
}

TEST_P(H264EncodeTest, DecodesCleanly) {
  VideoOptions o = GetParam().options;
  // The avcC built below declares length-prefixed samples, so the encode must produce them.
  o.lengthPrefixed = true;  // what DecodeH264Samples takes
  const EncodedVideo v = EncodeH264(o);
  // MakeAvcC packs the out-of-band SPS and PPS into the configuration record that the decoder is
  // given as extradata.
  const DecodeReport r = DecodeH264Samples(MakeAvcC(v.sps, v.pps), Payloads(v.packets));
  EXPECT_TRUE(r.ok) << r.error;
  // One picture out per packet in, and no error counted, means nothing was concealed or dropped.
  EXPECT_EQ(r.videoFrames, o.frames);
  EXPECT_EQ(r.errors, 0);
}

VideoOptions Opts(auto&& tweak) {
  // Unlike Small, keeps the default picture size and changes only what the tweak sets.
  VideoOptions o;
  tweak(o);
  return o;
}

// The bool in each case states whether presentation order should differ from decode order. It is
// true for the B-frame cases and false where nothing can reorder.
INSTANTIATE_TEST_SUITE_P(
    Cases, H264EncodeTest,
    ::testing::Values(
        H264Case{"BFramesGlobalHeader", VideoOptions{}, true},
        H264Case{"NoBFrames", Opts([](VideoOptions& o) { o.bFrames = 0; }), false},
        H264Case{"InBandLengthPrefixedLateStart",
                 Opts([](VideoOptions& o) {
                   // In-band sets, length-prefixed packets and a start an hour in, in host ticks,
                   // check that large times survive the rescale untouched.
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
                   // One frame past the GOP: with gop 60, frame 60 is a second key frame, so the
                   // grid check sees a GOP boundary.
                   o.frames = 61;
                 }),
                 true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two identical encodes must match byte for byte. A third that changes only firstPts must keep the
// same bytes, with times moved.
TEST(H264Encode, IsDeterministicAndFirstPtsOnlyShiftsTimes) {
  VideoOptions o;
  o.frames = 20;
  const EncodedVideo a = EncodeH264(o);
  const EncodedVideo b = EncodeH264(o);
  // Changed after a and b are made, so only c sees the offset. The expectations below add
  // o.firstPts to a's times.
  o.firstPts = 123'456'789;
  const EncodedVideo c = EncodeH264(o);
  EXPECT_EQ(a.sps, b.sps);
  EXPECT_EQ(a.pps, b.pps);
  ASSERT_EQ(a.packets.size(), c.packets.size());
  for (size_t i = 0; i < a.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(a.packets[i].data, b.packets[i].data);
    EXPECT_EQ(a.packets[i].data, c.packets[i].data);
    // The shift must be exact, with no rounding, because the offset is added after the frame index
    // is rescaled.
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
  // Converting the Annex B packets must reproduce the length-prefixed ones exactly, so both
  // framings carry the same NAL units.
  for (size_t i = 0; i < annexB.packets.size(); ++i)
    EXPECT_EQ(AnnexBToLengthPrefixed(annexB.packets[i].data), prefixed.packets[i].data);
}

// Damage that the decoder must report rather than conceal. Each fault is
// applied to the length-prefixed samples of a clean 30-frame encode.
struct DamageCase {
  const char* name;
  // Mutates a copy of the clean samples in place. The SPS and PPS are unaffected, since they go in
  // through the avcC.
  void (*damage)(std::vector<std::vector<uint8_t>>& samples);
};

class H264DamageTest : public ::testing::TestWithParam<DamageCase> {};

// Each case must fail in all three ways at once: not ok, a nonzero error count, and a message.
TEST_P(H264DamageTest, IsReported) {
  VideoOptions o;
  o.lengthPrefixed = true;
  const EncodedVideo v = EncodeH264(o);
  auto samples = Payloads(v.packets);
  // The damage is applied to copies made by Payloads, so v keeps the clean encode that the avcC is
  // built from.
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
                     // XOR with 0x5a flips bits in 64 bytes starting a third of the way into the
                     // first sample. The range stays in bounds while that sample is at least 96
                     // bytes long.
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
  // The odd firstPts of 7 checks that the offset is added in host ticks, outside the rescale.
  VideoOptions o;
  o.frames = 12;
  o.fps = 15;
  o.firstPts = 7;
  const EncodedVideo v = EncodeMjpeg(o);
  EXPECT_EQ(v.codecId, AV_CODEC_ID_MJPEG);
  // MJPEG has no parameter sets, so the encoder leaves the SPS empty.
  EXPECT_TRUE(v.sps.empty());
  ASSERT_EQ(v.packets.size(), 12u);
  // Each packet must be a whole JPEG image, a key frame, and stamped on the grid with dts equal to
  // pts.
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
  // MJPEG needs no extradata, so an empty header is passed.
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_MJPEG, {}, Payloads(v.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, 12);
}

// --- HEVC -----------------------------------------------------------------

struct HevcCase {
  const char* name;
  VideoOptions options;
  // True where presentation order should differ from decode order, as for H264Case.
  bool expectReorder;
};

class HevcEncodeTest : public ::testing::TestWithParam<HevcCase> {
 protected:
  // Runs before each parameterised test, so every case skips together when the build lacks an HEVC
  // encoder or decoder.
  void SetUp() override { SKIP_UNLESS_CODEC(AV_CODEC_ID_HEVC); }
};

bool IsIdr(std::span<const uint8_t> nal) {
  // Either of the two IDR NAL types counts as an IDR picture.
  return HevcNalType(nal) == kHevcIdrWRadl || HevcNalType(nal) == kHevcIdrNLp;
}

TEST_P(HevcEncodeTest, PacketsMatchTheRequestedShape) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeHevc(o);

  EXPECT_EQ(v.codecId, AV_CODEC_ID_HEVC);
  EXPECT_EQ(v.width, o.width);
  EXPECT_EQ(v.height, o.height);
  EXPECT_EQ(v.lengthPrefixed, o.lengthPrefixed);
  // The HDR10 request must be reported back on the encoded stream.
  EXPECT_EQ(v.hdr10, o.hdr10);
  ASSERT_EQ(v.packets.size(), static_cast<size_t>(o.frames));
  // The stored VPS, SPS and PPS must each start with a header of their own NAL type.
  EXPECT_EQ(HevcNalType(v.vps), kHevcVps);
  EXPECT_EQ(HevcNalType(v.sps), kHevcSps);
  EXPECT_EQ(HevcNalType(v.pps), kHevcPps);

  // The global header is Annex B whatever form the packets take.
  EXPECT_EQ(v.extradata.empty(), o.inBandParameterSets);
  if (!v.extradata.empty()) {
    const auto nals = SplitAnnexB(v.extradata);
    // ASSERT before reading the first three NALs. They must come in VPS, SPS, PPS order and match
    // the stored sets.
    ASSERT_GE(nals.size(), 3u);
    EXPECT_TRUE(Same(nals[0], v.vps));
    EXPECT_TRUE(Same(nals[1], v.sps));
    EXPECT_TRUE(Same(nals[2], v.pps));
  }

  for (size_t i = 0; i < v.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = v.packets[i];
    if (o.lengthPrefixed) {
      EXPECT_TRUE(SplitLengthPrefixed(p.data).has_value());
    } else {
      ASSERT_GE(p.data.size(), 4u);
      EXPECT_TRUE(p.data[0] == 0 && p.data[1] == 0 && (p.data[2] == 1 || (p.data[2] == 0 && p.data[3] == 1)));
    }
    // A multiset, unlike the set in the H.264 test, so a parameter set repeated within one packet
    // shows up as a count of 2.
    std::multiset<int> types;
    for (auto nal : Nals(v, p)) {
      types.insert(HevcNalType(nal));
      if (HevcNalType(nal) == kHevcVps) {
        EXPECT_TRUE(Same(nal, v.vps));
      } else if (HevcNalType(nal) == kHevcSps) {
        EXPECT_TRUE(Same(nal, v.sps));
      } else if (HevcNalType(nal) == kHevcPps) {
        EXPECT_TRUE(Same(nal, v.pps));
      }
    }
    const auto nals = Nals(v, p);
    // The key flag must be set exactly when some NAL in the packet is IDR.
    EXPECT_EQ(p.key, std::any_of(nals.begin(), nals.end(), IsIdr)) << "key flag must mark IDR pictures";
    // x265 repeats the headers for HDR10 and all-intra streams even with a
    // global header.
    const bool expectSets = p.key && (o.inBandParameterSets || o.hdr10 || o.gop == 1);
    // Exactly one of each set on key frames that expect them, none elsewhere.
    EXPECT_EQ(types.count(kHevcVps), expectSets ? 1u : 0u);
    EXPECT_EQ(types.count(kHevcSps), expectSets ? 1u : 0u);
    EXPECT_EQ(types.count(kHevcPps), expectSets ? 1u : 0u);
    // Without B-frames, or with every frame intra, nothing reorders, so the two times coincide.
    if (o.bFrames == 0 || o.gop == 1) {
      EXPECT_EQ(p.pts, p.dts);
    }
  }
  // Runs the shared grid checks. Its reorder result must match the case's expectation.
  EXPECT_EQ(ExpectFrameGrid(v, o), GetParam().expectReorder);
}

TEST_P(HevcEncodeTest, DecodesCleanlyFromTheHostsBytes) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeHevc(o);
  // The decoder takes Annex B, as the host gives it.
  std::vector<std::vector<uint8_t>> samples;
  // Length-prefixed packets are turned back into Annex B. The dereference relies on the encoder's
  // lengths tiling, which the shape test checks.
  for (const auto& p : v.packets) samples.push_back(o.lengthPrefixed ? *LengthPrefixedToAnnexB(p.data) : p.data);
  // In the in-band cases extradata is empty, so the decoder has to find the parameter sets in the
  // key frames.
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_HEVC, v.extradata, samples);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, o.frames);
}

// Small keeps these encodes at 160x120, unlike the H.264 cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, HevcEncodeTest,
    ::testing::Values(
        HevcCase{"BFramesGlobalHeader", Small([](VideoOptions&) {}), true},
        HevcCase{"NoBFramesInBand",
                 Small([](VideoOptions& o) {
                   // No B-frames and in-band sets: no reordering, and the sets repeat on each key
                   // frame.
                   o.bFrames = 0;
                   o.inBandParameterSets = true;
                 }),
                 false},
        HevcCase{"InBandLengthPrefixedLateStart",
                 Small([](VideoOptions& o) {
                   o.inBandParameterSets = true;
                   o.lengthPrefixed = true;
                   o.frames = 31;
                   o.firstPts = 36'000'000'000;  // an hour in
                 }),
                 true},
        HevcCase{"Hdr10", Small([](VideoOptions& o) { o.hdr10 = true; }), true},
        HevcCase{"AllIntra", Small([](VideoOptions& o) { o.gop = 1; o.frames = 6; }), false},
        HevcCase{"ThreeBFrames60Fps",
                 Small([](VideoOptions& o) {
                   // With gop 30 and 31 frames, frames 0 and 30 are key frames, so the grid check
                   // crosses a GOP boundary at 60 fps.
                   o.bFrames = 3;
                   o.fps = 60;
                   o.gop = 30;
                   o.frames = 31;
                 }),
                 true},
        HevcCase{"TwoFrames", Small([](VideoOptions& o) { o.frames = 2; }), false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Collects payload types from prefix SEI NALs only, parsing each with the HEVC header layout.
// Other NAL types are skipped.
std::vector<int> SeiTypesOf(const std::vector<std::span<const uint8_t>>& nals) {
  std::vector<int> types;
  for (auto nal : nals)
    if (HevcNalType(nal) == kHevcPrefixSei)
      for (int t : SeiPayloadTypes(nal, true)) types.push_back(t);
  return types;
}

TEST(HevcEncode, Hdr10CarriesItsMetadataInTheHeaderAndTheKeyFrames) {
  SKIP_UNLESS_CODEC(AV_CODEC_ID_HEVC);
  // The SEI payload types of mastering display colour volume and content light level.
  constexpr int kMasteringDisplay = 137, kContentLightLevel = 144;
  const VideoOptions o = Small([](VideoOptions& o) { o.hdr10 = true; });
  const EncodedVideo v = EncodeHevc(o);
  // The global header and the first key frame must each carry both messages exactly once. Default
  // options leave packets in Annex B, so SplitAnnexB applies to both.
  for (const auto* where : {&v.extradata, &v.packets.front().data}) {
    const std::vector<int> types = SeiTypesOf(SplitAnnexB(*where));
    EXPECT_EQ(std::count(types.begin(), types.end(), kMasteringDisplay), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), kContentLightLevel), 1);
  }
  // The second packet, which is not a key frame, carries no SEI at all.
  EXPECT_TRUE(SeiTypesOf(SplitAnnexB(v.packets[1].data)).empty());

  // What a player makes of it: 10 bits, PQ, and the metadata on the picture.
  TempDir dir;
  const std::string path = dir.path("hdr.mp4");
  std::string error;
  // Null audio muxes a video-only mp4.
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", &v, nullptr, &error)) << error;
  // %+#1 reads from the start for one frame, so frame side data such as the mastering display
  // metadata appears without dumping every frame.
  const std::string json = FfprobeJson(path, "-show_streams -show_frames -read_intervals %+#1 -of json");
  for (const char* expected : {"\"pix_fmt\": \"yuv420p10le\"", "\"color_transfer\": \"smpte2084\"",
                               "\"color_primaries\": \"bt2020\"", "Mastering display metadata",
                               "\"max_content\": 1000"})
    EXPECT_NE(json.find(expected), std::string::npos) << expected << " in " << json;
}

// --- AV1 --------------------------------------------------------------------

struct Av1Case {
  const char* name;
  VideoOptions options;
  // Tiny cases need libaom specifically; SetUp skips them without it.
  bool tiny = false;  // under 64x64: libaom's, as SVT-AV1 refuses it
};

class Av1EncodeTest : public ::testing::TestWithParam<Av1Case> {
 protected:
  // First skips when AV1 as a whole is missing, then skips tiny cases when only SVT-AV1 is there.
  void SetUp() override {
    SKIP_UNLESS_CODEC(AV_CODEC_ID_AV1);
    if (GetParam().tiny && !avcodec_find_encoder_by_name("libaom-av1")) GTEST_SKIP() << "no libaom-av1";
  }
};

bool HasSequenceHeader(const std::vector<Obu>& obus) {
  // True when any OBU in the temporal unit is a sequence header.
  return std::any_of(obus.begin(), obus.end(), [](const Obu& o) { return o.type == kObuSequenceHeader; });
}

TEST_P(Av1EncodeTest, TemporalUnitsMatchTheRequestedShape) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeAv1(o);
  EXPECT_EQ(v.codecId, AV_CODEC_ID_AV1);
  EXPECT_EQ(v.width, o.width);
  EXPECT_EQ(v.height, o.height);
  // AV1 has no SPS, so the field stays empty and the configuration comes only through extradata or
  // in band.
  EXPECT_TRUE(v.sps.empty());

  // The encoder's header is one sequence header OBU.
  EXPECT_EQ(v.extradata.empty(), o.inBandParameterSets);
  if (!v.extradata.empty()) {
    const auto obus = SplitObus(v.extradata);
    // ASSERT because the size and type of the single OBU are read next.
    ASSERT_TRUE(obus.has_value());
    ASSERT_EQ(obus->size(), 1u);
    EXPECT_EQ(obus->front().type, kObuSequenceHeader);
  }

  for (size_t i = 0; i < v.packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = v.packets[i];
    const auto obus = SplitObus(p.data);
    ASSERT_TRUE(obus.has_value());
    // At least a temporal delimiter plus something carrying the picture.
    ASSERT_GE(obus->size(), 2u);
    EXPECT_EQ(obus->front().type, kObuTemporalDelimiter);
    // A temporal delimiter has no payload.
    EXPECT_TRUE(obus->front().payload.empty());
    // A sequence header must appear in exactly the key temporal units.
    EXPECT_EQ(HasSequenceHeader(*obus), p.key);
    EXPECT_TRUE(std::any_of(obus->begin(), obus->end(),
                            [](const Obu& b) { return b.type == kObuFrame || b.type == kObuFrameHeader; }));
    // AV1 packets carry no reordering that is visible here: decode and presentation times match.
    EXPECT_EQ(p.pts, p.dts);
  }
  // Accordingly the grid check must report no reorder.
  EXPECT_FALSE(ExpectFrameGrid(v, o));
}

TEST_P(Av1EncodeTest, DecodesCleanly) {
  const VideoOptions& o = GetParam().options;
  const EncodedVideo v = EncodeAv1(o);
  // In the in-band case extradata is empty, and the decoder takes the sequence header from the
  // first key unit.
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_AV1, v.extradata, Payloads(v.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, o.frames);
}

// TinyPicture alone sets tiny, so only it needs libaom.
INSTANTIATE_TEST_SUITE_P(
    Cases, Av1EncodeTest,
    ::testing::Values(Av1Case{"GlobalHeader", Small([](VideoOptions&) {})},
                      Av1Case{"InBand", Small([](VideoOptions& o) { o.inBandParameterSets = true; })},
                      Av1Case{"ShortGop60FpsLateStart",
                              Small([](VideoOptions& o) {
                                // With gop 4 and 13 frames, key frames fall on 0, 4, 8 and 12, so
                                // the last GOP is a single frame.
                                o.gop = 4;
                                o.fps = 60;
                                o.frames = 13;
                                o.firstPts = 36'000'000'000;
                              })},
                      Av1Case{"TinyPicture",
                              Small([](VideoOptions& o) {
                                // At 48x32 the picture is under 64 pixels on each side, hence tiny
                                // is true below.
                                o.width = 48;
                                o.height = 32;
                                o.frames = 8;
                                o.gop = 3;
                              }),
                              true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- Audio ----------------------------------------------------------------

struct AacCase {
  int sampleRate, channels, frames;
  int64_t firstPts;
  // The expected two-byte AudioSpecificConfig, compared with the encoder's whole.
  std::vector<uint8_t> config;  // AAC-LC: object type 2, rate index, channels
};

class AacEncodeTest : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacEncodeTest, FramesAreOnTheSampleGridAndDecode) {
  // Each AAC frame is 1024 samples, which sets the time grid below.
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
    // At 48 kHz, packet 1 starts 1024 samples in: 1024 × 10,000,000 / 48,000 = 213333.33, rounded
    // to 213333 ticks after firstPts.
    EXPECT_EQ(p.pts, c.firstPts + av_rescale(i * 1024, kHostTicksPerSecond, c.sampleRate));
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_TRUE(p.key);
    ASSERT_FALSE(p.data.empty());
    // A first byte of 0xff would begin an ADTS sync word, so raw frames must not start with it.
    EXPECT_NE(p.data[0], 0xff) << "raw frames, not ADTS";
    durationSum += p.duration;
  }
  // Summed durations equal the rescale of the total sample count, so per-packet rounding must
  // cancel out across the stream.
  EXPECT_EQ(durationSum,
            av_rescale(int64_t{c.frames} * 1024, kHostTicksPerSecond, c.sampleRate));

  // The config is given as extradata, as a container would pass it.
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_AAC, a.config, Payloads(a.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audioFrames, c.frames);
  // The decoder must output every sample, frames × 1024.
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
      // Names such as 48000Hz2ch, one per case.
      return std::to_string(tc.param.sampleRate) + "Hz" +
             std::to_string(tc.param.channels) + "ch";
    });

TEST(PcmS16, ChunksAreOneContinuousToneWithExactTimes) {
  // 441 samples at 44.1 kHz is 10 ms a chunk, 70 ms over 7 chunks.
  const int rate = 44100, channels = 2, perPacket = 441, count = 7;
  const int64_t first = 1'000;
  const EncodedAudio a = MakePcmS16(rate, channels, perPacket, count, first);
  EXPECT_EQ(a.codecId, AV_CODEC_ID_PCM_S16LE);
  EXPECT_TRUE(a.config.empty());
  ASSERT_EQ(a.packets.size(), static_cast<size_t>(count));

  std::vector<uint8_t> joined;
  for (int i = 0; i < count; ++i) {
    const EncodedPacket& p = a.packets[i];
    // Interleaved 16-bit samples: 441 × 2 channels × 2 bytes = 1764 bytes a chunk.
    EXPECT_EQ(p.data.size(), static_cast<size_t>(perPacket * channels * 2));
    // Chunk i starts i × 441 samples in, so chunk 1 is at 1'000 + 100'000 ticks.
    EXPECT_EQ(p.pts, first + av_rescale(int64_t{i} * perPacket, kHostTicksPerSecond, rate));
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_EQ(p.duration, 100'000);  // 441 samples at 44.1 kHz
    joined.insert(joined.end(), p.data.begin(), p.data.end());
  }
  // Chunk boundaries must not restart the tone.
  const std::vector<int16_t> tone = SineS16(rate, channels, 0, perPacket * count);
  // Two bytes per sample value, across all channels.
  ASSERT_EQ(joined.size(), tone.size() * 2);
  for (size_t i = 0; i < tone.size(); ++i) {
    // Little-endian: low byte first. The cast back to int16_t restores the sign of values above
    // 0x7fff.
    const auto s = static_cast<int16_t>(joined[2 * i] | (joined[2 * i + 1] << 8));
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(s, tone[i]) << "sample " << i;
  }
  // Half scale, and the channels carry different tones.
  const auto [lo, hi] = std::minmax_element(tone.begin(), tone.end());
  EXPECT_EQ(*hi, 16384);
  EXPECT_EQ(*lo, -16384);
  // With two channels interleaved, indices 2 and 3 are the left and right values of the second
  // sample.
  EXPECT_NE(tone[2], tone[3]);
}

struct OpusCase {
  int channels, frames;
  int64_t firstPts;
  size_t configSize;
  // The mapping family expected in byte 18 of the OpusHead.
  uint8_t mappingFamily;
};

class OpusEncodeTest : public ::testing::TestWithParam<OpusCase> {
 protected:
  // Skips each case when the build has no Opus encoder or decoder.
  void SetUp() override { SKIP_UNLESS_CODEC(AV_CODEC_ID_OPUS); }
};

TEST_P(OpusEncodeTest, PacketsKeepTheEncodersTimesAndDecode) {
  const OpusCase& c = GetParam();
  // The encoder's pre-skip in 48 kHz samples, which also shifts packet times below.
  constexpr int kPreSkip = 312;
  const EncodedAudio a = EncodeOpus(c.channels, c.frames, c.firstPts);
  EXPECT_EQ(a.codecId, AV_CODEC_ID_OPUS);
  EXPECT_EQ(a.sampleRate, 48000);
  EXPECT_EQ(a.channels, c.channels);

  // OpusHead: magic, version 1, channels, pre-skip and input rate (LE),
  // gain 0, mapping family.
  ASSERT_EQ(a.config.size(), c.configSize);
  // The first 8 bytes hold the magic, compared as text.
  EXPECT_EQ(std::string(a.config.begin(), a.config.begin() + 8), "OpusHead");
  EXPECT_EQ(a.config[8], 1);
  EXPECT_EQ(a.config[9], c.channels);
  // Multi-byte fields are little-endian.
  EXPECT_EQ(a.config[10] | a.config[11] << 8, kPreSkip);
  EXPECT_EQ(a.config[12] | a.config[13] << 8 | a.config[14] << 16 | a.config[15] << 24, 48000);
  // OR of the two gain bytes is zero only when both are.
  EXPECT_EQ(a.config[16] | a.config[17], 0);
  EXPECT_EQ(a.config[18], c.mappingFamily);

  ASSERT_EQ(a.packets.size(), static_cast<size_t>(c.frames));
  for (int i = 0; i < c.frames; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const EncodedPacket& p = a.packets[i];
    // The encoder's lookahead shows as packets stamped 312 samples early.
    EXPECT_EQ(p.pts, c.firstPts + av_rescale(int64_t{i} * 960 - kPreSkip, kHostTicksPerSecond, 48000));
    EXPECT_EQ(p.dts, p.pts);
    // 960 samples at 48 kHz: 20 ms, or 200,000 ticks.
    EXPECT_EQ(p.duration, 200'000);
    EXPECT_TRUE(p.key);
    EXPECT_FALSE(p.data.empty());
  }

  // The decoder drops the pre-skip itself.
  const DecodeReport r = DecodeSamples(AV_CODEC_ID_OPUS, a.config, Payloads(a.packets));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audioFrames, c.frames);
  // All decoded frames minus the 312 pre-skip samples.
  EXPECT_EQ(r.audioSamples, int64_t{c.frames} * 960 - kPreSkip);
}

// Families 0 and 1 differ in size: family 1 adds a stream count, a coupled count and one mapping
// byte per channel, so 6 channels give 19 + 2 + 6 = 27 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, OpusEncodeTest,
                         ::testing::Values(OpusCase{1, 5, 0, 19, 0}, OpusCase{2, 10, 65'000, 19, 0},
                                           OpusCase{6, 3, 90'000'000'000, 27, 1}),
                         [](const auto& tc) { return std::to_string(tc.param.channels) + "ch"; });

// --- All encoders -----------------------------------------------------------

TEST(NewEncoders, AreDeterministic) {
  const VideoOptions o = Small([](VideoOptions& o) { o.frames = 20; });
  struct Case {
    AVCodecID codec;
    std::function<std::vector<EncodedPacket>()> encode;
  };
  // The video encodes capture o by reference, so both calls in each case encode the same options.
  const Case cases[] = {
      {AV_CODEC_ID_HEVC, [&] { return EncodeHevc(o).packets; }},
      {AV_CODEC_ID_AV1, [&] { return EncodeAv1(o).packets; }},
      {AV_CODEC_ID_OPUS, [] { return EncodeOpus(2, 20).packets; }},
  };
  for (const Case& c : cases) {
    // continue rather than GTEST_SKIP, so a build missing one codec still checks the rest.
    if (!CanEncode(c.codec)) continue;
    SCOPED_TRACE(avcodec_get_name(c.codec));
    // Two separate encodes, compared packet by packet on bytes alone.
    const auto a = c.encode(), b = c.encode();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].data, b[i].data) << "packet " << i;
  }
}

TEST(NewEncoders, RefuseWhatTheyCannotDo) {
  // Small options with a single feature that some encoders cannot honour.
  const VideoOptions slices = Small([](VideoOptions& o) { o.sliceMaxSize = 500; });
  const VideoOptions hdr = Small([](VideoOptions& o) { o.hdr10 = true; });
  // An odd width of 161, used with HEVC below.
  const VideoOptions odd = Small([](VideoOptions& o) { o.width = 161; });
  const std::function<void()> cases[] = {
      [&] { EncodeHevc(slices); }, [&] { EncodeHevc(odd); },     [&] { EncodeAv1(slices); },
      [&] { EncodeAv1(hdr); },     [&] { EncodeH264(hdr); },     [&] { EncodeMjpeg(hdr); },
      [] { EncodeOpus(0, 5); },    [] { EncodeOpus(9, 5); },     [] { EncodeOpus(2, 0); },
  };
  // Every case must throw std::invalid_argument, not some other exception or none. The index names
  // the failing case.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_THROW(cases[i](), std::invalid_argument) << "case " << i;
}

// --- NAL helpers ------------------------------------------------------------

TEST(NalHelpers, SplitAnnexBHandlesBothStartCodesAndPadding) {
  const std::vector<uint8_t> stream{
      0xaa,                    // junk before the first start code
      0, 0, 0, 1, 0x67, 1, 2,  // 4-byte start code
      0, 0, 1, 0x68, 3,        // 3-byte start code
      0, 0,                    // trailing zeros belong to no NAL
      0, 0, 1, 0x65, 0, 0, 3, 1, 4};
  // Junk before the first start code and zero bytes ahead of the next start code belong to no NAL.
  const auto nals = SplitAnnexB(stream);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_TRUE(Same(nals[0], {0x67, 1, 2}));
  EXPECT_TRUE(Same(nals[1], {0x68, 3}));
  EXPECT_TRUE(Same(nals[2], {0x65, 0, 0, 3, 1, 4}));  // emulation prevention kept
  EXPECT_EQ(NalType(nals[2]), 5);
  // Data with no start code yields no NALs at all.
  EXPECT_TRUE(SplitAnnexB(std::vector<uint8_t>{1, 2, 3}).empty());

  // The conversion keeps the same three NALs, each behind a 4-byte big-endian length: 3, 2 and 6.
  EXPECT_EQ(AnnexBToLengthPrefixed(stream),
            (std::vector<uint8_t>{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3,
                                  0, 0, 0, 6, 0x65, 0, 0, 3, 1, 4}));
}

TEST(NalHelpers, SplitLengthPrefixedRejectsLengthsThatDoNotTile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // The expected NAL count, or nullopt where the split must fail.
    std::optional<size_t> nals;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"two", {0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}, 2},
      {"overrun", {0, 0, 0, 5, 0x65, 0x88}, std::nullopt},
      {"short prefix", {0, 0, 0, 1, 0x09, 0, 0}, std::nullopt},
      {"zero length", {0, 0, 0, 0, 0, 0, 0, 1, 0x09}, std::nullopt},
  };
  // Compares success first, then the count only where both sides succeeded.
  for (const auto& c : cases) {
    const auto got = SplitLengthPrefixed(c.data);
    EXPECT_EQ(got.has_value(), c.nals.has_value()) << c.name;
    if (got && c.nals) {
      EXPECT_EQ(got->size(), *c.nals) << c.name;
    }
  }
}

TEST(NalHelpers, LengthPrefixedToAnnexBUndoesTheLengths) {
  // Two NALs, of 2 bytes and 1 byte, each behind a 4-byte big-endian length.
  const std::vector<uint8_t> prefixed{0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 1, 0x26};
  EXPECT_EQ(LengthPrefixedToAnnexB(prefixed),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26}));
  // Converting back must restore the original bytes exactly.
  EXPECT_EQ(AnnexBToLengthPrefixed(*LengthPrefixedToAnnexB(prefixed)), prefixed);
  // A length of 9 with one byte left cannot be converted and gives nullopt.
  EXPECT_FALSE(LengthPrefixedToAnnexB(std::vector<uint8_t>{0, 0, 0, 9, 0x40}).has_value());
}

TEST(NalHelpers, SeiPayloadTypesReadsEveryMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nal;
    bool hevc;
    std::vector<int> types;
  };
  const Case cases[] = {
      // HEVC prefix SEI: light level (144) whose 4-byte payload holds an
      // emulation prevention byte, then a 2-byte message of type 137.
      {"hevc two", {0x4e, 0x01, 0x90, 0x04, 0, 0, 3, 0, 1, 0x89, 0x02, 0xaa, 0xbb, 0x80}, true, {144, 137}},
      // A type of 255 + 5 is written as 0xff 0x05.
      {"h264 ff-coded", {0x06, 0xff, 0x05, 0x01, 0x00, 0x80}, false, {260}},
      {"size overruns", {0x4e, 0x01, 0x05, 0x09, 0x00, 0x80}, true, {}},
      {"no trailing bits", {0x4e, 0x01, 0x05, 0x01, 0x00}, true, {}},
  };
  // The bool selects HEVC's two-byte NAL header over H.264's one-byte one, which moves where the
  // first message starts.
  for (const Case& c : cases) EXPECT_EQ(SeiPayloadTypes(c.nal, c.hevc), c.types) << c.name;
}

TEST(NalHelpers, SplitObusWalksSizesAndRejectsWhatDoesNotTile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // nullopt where the split must fail.
    std::optional<std::vector<std::pair<int, size_t>>> obus;  // type, payload size
  };
  // leb128 keeps seven bits per byte: 0x81 gives 1 with a continuation bit, and 0x01 adds 1 × 128,
  // so the size is 129.
  std::vector<uint8_t> longFrame{0x32, 0x81, 0x01};  // size 129 in two leb128 bytes
  // Appends the 129 payload bytes the size promises.
  longFrame.resize(longFrame.size() + 129, 7);
  const Case cases[] = {
      {"td and sequence header", {0x12, 0x00, 0x0a, 0x02, 0xaa, 0xbb}, {{{2, 0}, {1, 2}}}},
      {"two-byte leb128", longFrame, {{{6, 129}}}},
      {"extension byte", {0x36, 0x18, 0x01, 0xcc}, {{{6, 1}}}},
      {"no size field runs to the end", {0x12, 0x00, 0x30, 1, 2, 3}, {{{2, 0}, {6, 3}}}},
      {"overrun", {0x0a, 0x05, 0xaa}, std::nullopt},
      {"forbidden bit", {0x92, 0x00}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = SplitObus(c.data);
    // ASSERT, since the shape below dereferences the result.
    ASSERT_EQ(got.has_value(), c.obus.has_value()) << c.name;
    if (!got) continue;
    std::vector<std::pair<int, size_t>> shape;
    // Reduces each OBU to type and payload size, so the comparison ignores payload bytes.
    for (const Obu& o : *got) shape.emplace_back(o.type, o.payload.size());
    EXPECT_EQ(shape, *c.obus) << c.name;
  }
}

TEST(NalHelpers, MakeAvcCCopiesProfileAndLevelFromTheSps) {
  // An SPS whose bytes 1 to 3 are what the avcC must copy.
  const std::vector<uint8_t> sps{0x67, 0x64, 0x00, 0x1f, 0xac};
  const std::vector<uint8_t> pps{0x68, 0xee};
  // After a leading version 1 the record repeats SPS bytes 1 to 3. Each set then follows its
  // two-byte big-endian length: 5 for the SPS, 2 for the PPS.
  EXPECT_EQ(MakeAvcC(sps, pps),
            (std::vector<uint8_t>{1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 5, 0x67, 0x64,
                                  0x00, 0x1f, 0xac, 1, 0, 2, 0x68, 0xee}));
}

// --- Reading files written by FFmpeg's own muxer ---------------------------

struct MuxCase {
  const char* format;
  bool lengthPrefixed;
  int64_t firstPts;
  // Expected major_brand of the written file.
  const char* majorBrand;
};

class FfmpegMuxRoundTrip : public ::testing::TestWithParam<MuxCase> {};

TEST_P(FfmpegMuxRoundTrip, ReaderSeesWhatWentIn) {
  const MuxCase& c = GetParam();
  VideoOptions o;
  o.lengthPrefixed = c.lengthPrefixed;
  o.firstPts = c.firstPts;
  const EncodedVideo v = EncodeH264(o);
  // 47 frames of 1024 samples at 48 kHz is 48,128 samples, just over a second.
  const EncodedAudio a = EncodeAac(48000, 2, 47, c.firstPts);  // ~1 s
  TempDir dir;
  const std::string path = dir.path(std::string("ref.") + c.format);
  std::string error;
  // The muxed file is then read back through the library's own reader.
  ASSERT_TRUE(MuxWithFfmpeg(path, c.format, &v, &a, &error)) << error;

  const ReadFile f = ReadMediaFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  // FFmpeg's one mov-family demuxer reports this name for both mp4 and mov.
  EXPECT_EQ(f.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  // at() throws if the file has no major_brand tag, which fails the test.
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
  // The AAC config must come back from the container unchanged.
  EXPECT_EQ(as.extradata, a.config);

  // Per stream, packets come back in decode order with their bytes (now
  // length-prefixed), key flags and times.
  size_t vi = 0, ai = 0;
  for (const ReadPacket& p : f.packets) {
    // The muxer was given video first, so stream 0 is video and the other is audio.
    const bool isVideo = p.streamIndex == 0;
    const auto& src = isVideo ? v.packets : a.packets;
    // A reference into the counter of the matching stream, so the increment below advances the
    // right one.
    size_t& i = isVideo ? vi : ai;
    // ASSERT stops a surplus packet from indexing past the source list.
    ASSERT_LT(i, src.size());
    const EncodedPacket& e = src[i++];
    SCOPED_TRACE((isVideo ? "video " : "audio ") + std::to_string(i - 1));
    const AVRational tb = f.streams[p.streamIndex].timeBase;
    // The reader returns length-prefixed video whatever went in, so Annex B input is converted
    // before comparing.
    EXPECT_EQ(p.data, isVideo && !v.lengthPrefixed ? AnnexBToLengthPrefixed(e.data) : e.data);
    EXPECT_EQ(p.size, static_cast<int>(p.data.size()));
    EXPECT_EQ(p.key, e.key);
    EXPECT_FALSE(p.discard);
    // A real file offset, which DecodeBrokenFile uses to overwrite packets.
    EXPECT_GE(p.pos, 0);
    // Times pass through a 90 kHz / 48 kHz track clock: allow one tick of
    // rounding either way.
    EXPECT_LE(std::abs(ToHostTicks(p.pts, tb) - e.pts), 1) << p.pts;
    EXPECT_LE(std::abs(ToHostTicks(p.dts, tb) - e.dts), 1) << p.dts;
  }
  // After the loop each stream must have returned every packet it was given, with none missing.
  EXPECT_EQ(vi, v.packets.size());
  EXPECT_EQ(ai, a.packets.size());

  const DecodeReport r = DecodeMediaFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, o.frames);
  // 47 AAC frames went in, so 47 must decode.
  EXPECT_EQ(r.audioFrames, 47);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FfmpegMuxRoundTrip,
    ::testing::Values(MuxCase{"mp4", false, 0, "isom"},
                      MuxCase{"mov", true, 0, "qt  "},
                      MuxCase{"mov", false, 20'000'000, "qt  "}),
    [](const auto& tc) {
      // Names such as movAnnexBLateStart.
      return std::string(tc.param.format) +
             (tc.param.lengthPrefixed ? "LengthPrefixed" : "AnnexB") +
             (tc.param.firstPts ? "LateStart" : "");
    });

// The newer codecs through FFmpeg's "mp4" muxer: it must build hvcC, av1C
// and dOps from what the host gives, and the file must decode.
struct NewCodecMuxCase {
  const char* name;
  // AV_CODEC_ID_NONE for audio only.
  AVCodecID video;  // NONE for audio only
  VideoOptions options;
  // 0 for video only.
  int opusChannels;  // 0 for video only
};

class NewCodecMuxRoundTrip : public ::testing::TestWithParam<NewCodecMuxCase> {
 protected:
  // Skips the case when either codec it uses is missing from the build.
  void SetUp() override {
    if (GetParam().video != AV_CODEC_ID_NONE) {
      SKIP_UNLESS_CODEC(GetParam().video);
    }
    if (GetParam().opusChannels > 0) {
      SKIP_UNLESS_CODEC(AV_CODEC_ID_OPUS);
    }
  }
};

// What the mp4 muxer stores of a packet: HEVC with 4-byte lengths, AV1
// without its temporal delimiter.
std::vector<uint8_t> StoredForm(const EncodedVideo& v, const EncodedPacket& p) {
  // HEVC is stored length-prefixed whatever went in.
  if (v.codecId == AV_CODEC_ID_HEVC) return v.lengthPrefixed ? p.data : AnnexBToLengthPrefixed(p.data);
  // The two bytes of a temporal delimiter OBU of size zero, the same as the first OBU in the
  // SplitObus case above.
  const std::vector<uint8_t> td{0x12, 0x00};
  // Compares the packet's first two bytes, so it assumes each AV1 packet holds at least two.
  if (std::equal(td.begin(), td.end(), p.data.begin())) return {p.data.begin() + 2, p.data.end()};
  return p.data;
}

TEST_P(NewCodecMuxRoundTrip, ReaderSeesWhatWentInAndItDecodes) {
  const NewCodecMuxCase& c = GetParam();
  const VideoOptions& o = c.options;
  std::optional<EncodedVideo> v;
  std::optional<EncodedAudio> a;
  // At most one of these two matches, so v holds the encode of the case's video codec or stays
  // empty.
  if (c.video == AV_CODEC_ID_HEVC) v = EncodeHevc(o);
  if (c.video == AV_CODEC_ID_AV1) v = EncodeAv1(o);
  // 50 packets of 960 samples at 48 kHz is exactly one second, started at the video's firstPts.
  if (c.opusChannels > 0) a = EncodeOpus(c.opusChannels, 50, o.firstPts);  // 1 s
  TempDir dir;
  const std::string path = dir.path("ref.mp4");
  std::string error;
  // Absent streams are passed as null, giving video-only or audio-only files.
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", v ? &*v : nullptr, a ? &*a : nullptr, &error)) << error;

  const ReadFile f = ReadMediaFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.streams.size(), (v ? 1u : 0u) + (a ? 1u : 0u));
  // With no video, audio is the only stream, so at index 0. The video index of -1 then matches no
  // packet.
  const int videoIndex = v ? 0 : -1, audioIndex = v ? 1 : 0;
  if (v) {
    const ReadStream& vs = f.streams[0];
    EXPECT_EQ(vs.codecId, c.video);
    EXPECT_EQ(vs.width, o.width);
    EXPECT_EQ(vs.frameCount, o.frames);
    ASSERT_GE(vs.extradata.size(), 4u);
    if (c.video == AV_CODEC_ID_HEVC) {
      EXPECT_EQ(vs.codecTag, MKTAG('h', 'v', 'c', '1'));
      EXPECT_EQ(vs.extradata[0], 1) << "hvcC, from the Annex B header or the first key frame";
    } else {
      EXPECT_EQ(vs.codecTag, MKTAG('a', 'v', '0', '1'));
      EXPECT_EQ(vs.extradata[0], 0x81) << "av1C, also when the header is only in band";
    }
  }
  if (a) {
    const ReadStream& as = f.streams[audioIndex];
    EXPECT_EQ(as.codecId, AV_CODEC_ID_OPUS);
    EXPECT_EQ(as.codecTag, MKTAG('O', 'p', 'u', 's'));
    EXPECT_EQ(as.channels, c.opusChannels);
    EXPECT_EQ(as.extradata, a->config) << "dOps read back as the OpusHead it was made from";
  }

  size_t vi = 0, ai = 0;
  for (const ReadPacket& p : f.packets) {
    const bool isVideo = p.streamIndex == videoIndex;
    // Only the stream that exists can match, so the dereference never reaches an empty optional.
    const auto& src = isVideo ? v->packets : a->packets;
    size_t& i = isVideo ? vi : ai;
    ASSERT_LT(i, src.size());
    const EncodedPacket& e = src[i++];
    SCOPED_TRACE((isVideo ? "video " : "audio ") + std::to_string(i - 1));
    // Audio is stored as given. Video goes through the muxer's stored form.
    EXPECT_EQ(p.data, isVideo ? StoredForm(*v, e) : e.data);
    EXPECT_EQ(p.key, e.key);
    const AVRational tb = f.streams[p.streamIndex].timeBase;
    EXPECT_LE(std::abs(ToHostTicks(p.pts, tb) - e.pts), 1) << p.pts;
    EXPECT_LE(std::abs(ToHostTicks(p.dts, tb) - e.dts), 1) << p.dts;
  }
  EXPECT_EQ(vi, v ? v->packets.size() : 0u);
  EXPECT_EQ(ai, a ? a->packets.size() : 0u);

  const DecodeReport r = DecodeMediaFile(path);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.videoFrames, v ? o.frames : 0);
  EXPECT_EQ(r.audioFrames, a ? 50 : 0);
  // The edit list hides Opus's pre-skip.
  EXPECT_EQ(r.audioSamples, a ? 50 * 960 - 312 : 0);
}

// Covers Annex B and in-band HEVC, HDR10, AV1 with and without a global header, and Opus alone
// with 6 channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewCodecMuxRoundTrip,
    ::testing::Values(
        NewCodecMuxCase{"HevcAnnexBWithOpus", AV_CODEC_ID_HEVC, Small([](VideoOptions&) {}), 2},
        NewCodecMuxCase{"HevcInBandLengthPrefixed", AV_CODEC_ID_HEVC,
                        Small([](VideoOptions& o) {
                          o.inBandParameterSets = true;
                          o.lengthPrefixed = true;
                          o.firstPts = 20'000'000;
                        }),
                        0},
        NewCodecMuxCase{"HevcHdr10", AV_CODEC_ID_HEVC, Small([](VideoOptions& o) { o.hdr10 = true; }), 0},
        NewCodecMuxCase{"Av1WithOpusMono", AV_CODEC_ID_AV1, Small([](VideoOptions&) {}), 1},
        NewCodecMuxCase{"Av1InBand", AV_CODEC_ID_AV1, Small([](VideoOptions& o) { o.inBandParameterSets = true; }),
                        0},
        NewCodecMuxCase{"Opus6Channels", AV_CODEC_ID_NONE, VideoOptions{}, 6}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(MuxWithFfmpeg, TakesTheVideoTagAsked) {
  SKIP_UNLESS_CODEC(AV_CODEC_ID_HEVC);
  // Five frames are enough for this test, which only checks the tag.
  const EncodedVideo v = EncodeHevc(Small([](VideoOptions& o) { o.frames = 5; }));
  TempDir dir;
  MuxOptions options;
  // The hev1 tag asks for a track other than the default hvc1, which the read-back then checks.
  options.videoTag = MKTAG('h', 'e', 'v', '1');
  std::string error;
  // This overload takes MuxOptions ahead of the error string.
  ASSERT_TRUE(MuxWithFfmpeg(dir.path("hev1.mov"), "mov", &v, nullptr, options, &error)) << error;
  const ReadFile f = ReadMediaFile(dir.path("hev1.mov"));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.streams.at(0).codecTag, MKTAG('h', 'e', 'v', '1'));
  EXPECT_TRUE(DecodeMediaFile(dir.path("hev1.mov")).ok);
}

TEST(ReadMediaFile, PassesDemuxerOptionsAndRejectsUnknownOnes) {
  const EncodedVideo v = EncodeH264({});
  TempDir dir;
  const std::string path = dir.path("v.mp4");
  // The overload without an error string.
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", &v, nullptr));

  // The edit list is what hides the B-frame delay; ignoring it shows it.
  const ReadFile normal = ReadMediaFile(path);
  // Demuxer options go in as name and value pairs, here FFmpeg's mov ignore_editlist.
  const ReadFile raw = ReadMediaFile(path, {{"ignore_editlist", "1"}});
  ASSERT_TRUE(normal.ok) << normal.error;
  ASSERT_TRUE(raw.ok) << raw.error;
  ASSERT_FALSE(normal.packets.empty());
  ASSERT_FALSE(raw.packets.empty());
  // With the edit list applied, the first video packet presents at 0. Without it, the B-frame
  // delay shows as a later time.
  EXPECT_EQ(normal.packets[0].pts, 0);
  EXPECT_GT(raw.packets[0].pts, 0);

  const ReadFile bad = ReadMediaFile(path, {{"no_such_option", "1"}});
  EXPECT_FALSE(bad.ok);
  // The error must name the rejected option.
  EXPECT_NE(bad.error.find("no_such_option"), std::string::npos) << bad.error;
}

TEST(MuxWithFfmpeg, ReportsWhatTheMuxerRefuses) {
  // 10 packets of 480 samples give the 4800 samples expected at the end.
  const EncodedAudio pcm = MakePcmS16(48000, 2, 480, 10);
  TempDir dir;
  std::string error;
  EXPECT_TRUE(MuxWithFfmpeg(dir.path("pcm.mov"), "mov", nullptr, &pcm, &error)) << error;
  // error must stay empty on success, since the next call reuses it.
  EXPECT_TRUE(error.empty());
  // FFmpeg's mp4 muxer has no PCM mapping.
  EXPECT_FALSE(MuxWithFfmpeg(dir.path("pcm.mp4"), "mp4", nullptr, &pcm, &error));
  EXPECT_FALSE(error.empty());
  // An unknown format name must fail as well.
  EXPECT_FALSE(MuxWithFfmpeg(dir.path("x.mp4"), "no-such-format", nullptr, &pcm, &error));

  const DecodeReport r = DecodeMediaFile(dir.path("pcm.mov"));
  EXPECT_TRUE(r.ok) << r.error;
  // The mov file must hold every PCM sample.
  EXPECT_EQ(r.audioSamples, 4800);
}

// Broken files: each must come back as not ok, never as a clean decode.
struct BrokenFileCase {
  const char* name;
  // Rewrites the good file at `path`; `f` is what the reader saw in it.
  void (*breakFile)(const std::string& path, const ReadFile& f);
};

// The fixture binds BrokenFileCase as the parameter type.
class DecodeBrokenFile : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(DecodeBrokenFile, IsReported) {
  VideoOptions o;
  o.frames = 30;
  const EncodedVideo v = EncodeH264(o);
  const EncodedAudio a = EncodeAac(48000, 2, 20);
  TempDir dir;
  const std::string path = dir.path("broken.mp4");
  // 30 video frames and 20 AAC frames in one mp4.
  ASSERT_TRUE(MuxWithFfmpeg(path, "mp4", &v, &a));
  const ReadFile f = ReadMediaFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  // The file decodes before it is broken, so a failure afterwards is down to the damage.
  ASSERT_TRUE(DecodeMediaFile(path).ok);

  // Gets the read result, so the damage can aim at real packet offsets.
  GetParam().breakFile(path, f);
  const DecodeReport r = DecodeMediaFile(path);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

// Opening for both reading and writing keeps the rest of the file; out-only mode would truncate
// it. Writes count copies of value at byte pos.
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
                         // Cuts the file to half its size.
                         fs::resize_file(PathFromUtf8(path), fs::file_size(PathFromUtf8(path)) / 2);
                       }},
        BrokenFileCase{"GarbledKeyFrame",
                       [](const std::string& path, const ReadFile& f) {
                         // Keep the length prefix, ruin the slice data.
                         const ReadPacket& key = *std::find_if(
                             f.packets.begin(), f.packets.end(),
                             [](const ReadPacket& p) { return p.streamIndex == 0 && p.key; });
                         // 200 bytes of 0xff from the middle of the first video key frame, leaving
                         // its length prefix intact.
                         Overwrite(path, key.pos + key.size / 2, 200, 0xff);
                       }},
        BrokenFileCase{"GarbledAudio",
                       [](const std::string& path, const ReadFile& f) {
                         // Zeroes the whole of the first audio packet with dts above 0, then
                         // returns, so only that one packet changes.
                         for (const ReadPacket& p : f.packets)
                           if (p.streamIndex == 1 && p.dts > 0) {
                             Overwrite(path, p.pos, static_cast<size_t>(p.size), 0x00);
                             return;
                           }
                       }}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- ffprobe ------------------------------------------------------------

TEST(FfprobeJson, QuotesAwkwardPathsAndReportsExitStatus) {
  // Any small encode will do: only the path and the exit status are under test.
  const EncodedVideo v = EncodeMjpeg({});
  TempDir dir;
  // Quotes, spaces and shell metacharacters must reach ffprobe verbatim.
  const std::string path = dir.path("it's a $(touch pwned) `x` & file.mov");
  ASSERT_TRUE(MuxWithFfmpeg(path, "mov", &v, nullptr));

  // Starts at -2 so a status that was never written cannot pass as 0.
  int status = -2;
  const std::string json = FfprobeJson(path, "-show_streams -of json", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(json.find("\"codec_name\": \"mjpeg\""), std::string::npos) << json;
  // A shell expanding $(touch pwned) would create this file in the current directory.
  EXPECT_FALSE(fs::exists("pwned"));

  // ffprobe on a missing file must report a nonzero exit status.
  FfprobeJson(dir.path("absent.mp4"), "-show_streams", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace capmux::testing
