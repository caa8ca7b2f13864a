// The repair's check of stored sample bytes, against real encoded media: every
// sample an encoder makes passes, as the recording stores it; the damage a
// lost write leaves fails.
#include "codecs/stored_sample_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "codecs/in_band_parameter_sets.h"
#include "codecs/nal_units.h"
#include "mp4/codec_formats.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EncodedVideo;
using testing::VideoOptions;

// What the recording writes of a host packet of H.264.
Bytes Stored(const Bytes& packet) {
  std::vector<uint8_t> buffer;
  const size_t size = ConvertNalUnits(buffer, packet.data(), packet.size());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
}

const EncodedVideo& H264(bool inBand) {
  av_log_set_level(AV_LOG_ERROR);
  static const EncodedVideo global = [] {
    VideoOptions options;
    options.frames = 20;
    options.sliceMaxSize = 600;  // several slices a picture
    return testing::EncodeH264(options);
  }();
  static const EncodedVideo repeated = [] {
    VideoOptions options;
    options.frames = 20;
    options.inBandParameterSets = true;
    return testing::EncodeH264(options);
  }();
  return inBand ? repeated : global;
}

// The check a codec's row gives its stored samples (none when it has no rule).
StoredSampleCheck RowCheck(AVCodecID codec, std::span<const uint8_t> config, uint32_t channels) {
  const CodecFormat& row = CodecFormatOf(codec);
  return row.storedSampleCheck != nullptr ? row.storedSampleCheck(config, channels) : StoredSampleCheck();
}

bool Check(StoredSampleCheck check, const Bytes& sample) {
  return CouldBeStoredSample(check, sample.data(), sample.size());
}

TEST(StoredSampleCheckTest, EverySampleAnEncoderMakesPasses) {
  for (const bool inBand : {false, true}) {
    for (const testing::EncodedPacket& p : H264(inBand).packets) {
      EXPECT_TRUE(Check(StoredSampleKind::kH264, Stored(p.data)));
      // A host that hands over length-prefixed units is stored the same.
      EXPECT_TRUE(Check(StoredSampleKind::kH264, Stored(testing::AnnexBToLengthPrefixed(p.data))));
    }
  }
  for (const testing::EncodedPacket& p : testing::EncodeMjpeg({}).packets) {
    EXPECT_TRUE(Check(StoredSampleKind::kJpeg, p.data));
    Bytes padded = p.data;
    padded.resize(padded.size() + 300, 0);  // hosts pad frames after EOI
    EXPECT_TRUE(Check(StoredSampleKind::kJpeg, padded));
  }
  const testing::EncodedAudio aac = testing::EncodeAac(48000, 2, 20);
  const StoredSampleCheck aacCheck = RowCheck(AV_CODEC_ID_AAC, aac.config, 2);
  ASSERT_EQ(aacCheck, StoredSampleKind::kNotAllZero);
  for (const testing::EncodedPacket& p : aac.packets) EXPECT_TRUE(Check(aacCheck, p.data));
}

TEST(StoredSampleCheckTest, WhatALostWriteLeavesFails) {
  // A key frame of several slices and a later frame.
  const Bytes key = Stored(H264(true).packets.front().data);
  const Bytes later = Stored(H264(false).packets.at(5).data);
  const Bytes jpeg = testing::EncodeMjpeg({}).packets.front().data;
  const Bytes aac = testing::EncodeAac(48000, 2, 3).packets.at(1).data;
  auto zeroedFrom = [](Bytes b, size_t from) {
    std::fill(b.begin() + static_cast<ptrdiff_t>(from), b.end(), 0);
    return b;
  };
  auto withByte = [](Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
  };
  const uint32_t firstLength = ReadNalLength(key.data());
  ASSERT_LT(firstLength, 255u) << "the SPS first: its length's low byte is all of it";
  const struct {
    const char* name;
    StoredSampleCheck check;
    Bytes sample;
  } cases[] = {
      {"H.264 all zeros", StoredSampleKind::kH264, Bytes(key.size(), 0)},
      {"H.264 zeros from a sector inside it", StoredSampleKind::kH264, zeroedFrom(key, 512)},
      {"H.264 zeros over its last byte only", StoredSampleKind::kH264, zeroedFrom(later, later.size() - 1)},
      {"H.264 a length one too long", StoredSampleKind::kH264, withByte(key, 3, static_cast<uint8_t>(firstLength + 1))},
      {"H.264 a length one too short", StoredSampleKind::kH264, withByte(key, 3, static_cast<uint8_t>(firstLength - 1))},
      {"H.264 a unit of type 0", StoredSampleKind::kH264, withByte(key, 4, 0x00)},
      {"H.264 forbidden_zero_bit set", StoredSampleKind::kH264, withByte(key, 4, static_cast<uint8_t>(key[4] | 0x80))},
      {"H.264 a length alone at the end", StoredSampleKind::kH264, [&] {
         Bytes b = key;
         b.insert(b.end(), {0, 0, 0, 0});
         return b;
       }()},
      {"JPEG all zeros", StoredSampleKind::kJpeg, Bytes(jpeg.size(), 0)},
      {"JPEG without its SOI", StoredSampleKind::kJpeg, Bytes(jpeg.begin() + 2, jpeg.end())},
      {"JPEG SOI and nothing more", StoredSampleKind::kJpeg, Bytes{0xFF, 0xD8}},
      {"AAC all zeros", StoredSampleKind::kNotAllZero, Bytes(aac.size(), 0)},
      {"AAC all zeros, larger than a read", StoredSampleKind::kNotAllZero, Bytes(9000, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Check(c.check, c.sample)) << c.name;
}

// However much of a sample's tail a lost write zeroed, the H.264 check sees
// it: the tail is a unit's last byte, its length, or its header.
TEST(StoredSampleCheckTest, AnyZeroTailOfAnH264SampleFails) {
  const Bytes key = Stored(H264(false).packets.front().data);
  ASSERT_GT(key.size(), 2000u);
  for (size_t from = 1; from < key.size(); ++from) {
    Bytes torn = key;
    std::fill(torn.begin() + static_cast<ptrdiff_t>(from), torn.end(), 0);
    ASSERT_FALSE(Check(StoredSampleKind::kH264, torn)) << "zeros from byte " << from;
  }
}

TEST(StoredSampleCheckTest, WhatIsNotChecked) {
  const testing::EncodedAudio aac = testing::EncodeAac(48000, 2, 1);
  // AAC-LD: error resilient frames carry no ID_END, and a silent one may be zeros.
  const Bytes ld = {0xB9, 0x88};
  const struct {
    const char* name;
    StoredSampleCheck check;
  } cases[] = {
      {"uncompressed audio", RowCheck(AV_CODEC_ID_PCM_S16LE, {}, 2)},
      {"a codec without a rule", RowCheck(AV_CODEC_ID_NONE, {}, 2)},
      {"AAC without its configuration", RowCheck(AV_CODEC_ID_AAC, {}, 2)},
      {"AAC-LD", RowCheck(AV_CODEC_ID_AAC, ld, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check, StoredSampleKind::kNone) << c.name;
    EXPECT_TRUE(Check(c.check, Bytes(64, 0))) << c.name;
  }
  // A sample of no bytes has nothing to lose.
  for (const StoredSampleCheck check : {StoredSampleKind::kH264, StoredSampleKind::kJpeg, StoredSampleKind::kNotAllZero}) {
    EXPECT_TRUE(Check(check, Bytes{}));
  }
}

TEST(InBandParameterSetsTest, TheFirstKeyFrameOfAnEncoderThatRepeatsThem) {
  const EncodedVideo& video = H264(true);
  const Bytes key = Stored(video.packets.front().data);
  SampleBytesInMemory bytes(key.data(), key.size());
  const std::optional<ParameterSets> sets = FindInBandParameterSets(static_cast<uint32_t>(key.size()), bytes);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->sps, video.sps);
  EXPECT_EQ(sets->pps, video.pps);

  // None when the encoder keeps them apart, or when the sample is damaged.
  for (const Bytes& sample : {Stored(H264(false).packets.front().data), Bytes(key.begin(), key.end() - 1)}) {
    SampleBytesInMemory other(sample.data(), sample.size());
    EXPECT_FALSE(FindInBandParameterSets(static_cast<uint32_t>(sample.size()), other).has_value());
  }
}

}  // namespace
}  // namespace capmux
