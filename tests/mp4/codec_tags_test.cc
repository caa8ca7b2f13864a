// Codec ids from host FourCCs, sample entry types and object types.
#include <gtest/gtest.h>

#include "capture/capmux.h"
#include "support/codec_table.h"
#include "mp4/codec_tags.h"

namespace capmux {
namespace {

// LookupCodecId maps the host FourCCs to codec ids; a code outside its table, even a familiar one
// such as "H264", yields AV_CODEC_ID_NONE rather than an error.
TEST(LookupCodecIdTest, Table) {
  struct Case {
    const char* fourcc;
    AVCodecID codecId;
  };
  const Case cases[] = {
      {"C264", AV_CODEC_ID_H264},  {"AAC ", AV_CODEC_ID_AAC},   {"VT64", AV_CODEC_ID_H264},
      {"VTHW", AV_CODEC_ID_H264},  {"N264", AV_CODEC_ID_H264},  {"I264", AV_CODEC_ID_H264},
      {"E264", AV_CODEC_ID_H264},  {"AAVC", AV_CODEC_ID_H264},  {"CAMF", AV_CODEC_ID_H264},
      {"FJPG", AV_CODEC_ID_MJPEG}, {"MJPG", AV_CODEC_ID_MJPEG}, {"S16L", AV_CODEC_ID_PCM_S16LE},
      {"H264", AV_CODEC_ID_NONE},  {"abcd", AV_CODEC_ID_NONE},
  };
  for (const Case& c : cases) {
    // Each case's four characters are copied into a zero-ended five-char array, the form the
    // CaptureFourCC calls here are given.
    const char code[5] = {c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3], 0};
    EXPECT_EQ(LookupCodecId(CaptureFourCC(code)), c.codecId) << c.fourcc;
  }
  // A zero FourCC is not in the table either.
  EXPECT_EQ(LookupCodecId(0), AV_CODEC_ID_NONE);
  // CaptureFourCC puts the first character in the lowest byte: for "C264", 'C' is 0x43 at the
  // bottom and '4' is 0x34 at the top, giving 0x34363243.
  EXPECT_EQ(CaptureFourCC("C264"), 0x34363243u);
  EXPECT_EQ(CaptureFourCC("S16L"), 0x4C363153u);
}

// ChooseCodecTag picks the sample entry type from codec and media kind; with no codec it gives 0
// whatever the kind.
TEST(CodecTagTest, TrackSampleEntryTypes) {
  struct Case {
    AVCodecID codecId;
    int32_t mediaKind;
    uint32_t tag;
  };
  const Case cases[] = {
      {AV_CODEC_ID_H264, kMediaKindVideo, CaptureFourCC("avc1")},
      {AV_CODEC_ID_MJPEG, kMediaKindVideo, CaptureFourCC("jpeg")},
      {AV_CODEC_ID_AAC, kMediaKindAudio, CaptureFourCC("mp4a")},
      {AV_CODEC_ID_PCM_S16LE, kMediaKindAudio, CaptureFourCC("sowt")},
      {AV_CODEC_ID_NONE, kMediaKindVideo, 0},
      {AV_CODEC_ID_NONE, kMediaKindNone, 0},
      // Event streams have no media kind; H.264 still maps through the MP4 rules.
      {AV_CODEC_ID_H264, kMediaKindNone, CaptureFourCC("avc1")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseCodecTag(c.codecId, c.mediaKind), c.tag) << c.codecId;
  }
}

// GetMp4CodecTag depends on the media kind as well as the codec: MP3 as audio gets "mp4a" but with
// no kind gets no tag, and FLAC gets none even as audio.
TEST(CodecTagTest, Mp4Rules) {
  struct Case {
    AVCodecID codecId;
    int32_t mediaKind;
    const char* tag;  // null: no tag
  };
  const Case cases[] = {
      {AV_CODEC_ID_PCM_ALAW, kMediaKindAudio, "alaw"},  {AV_CODEC_ID_PCM_F32LE, kMediaKindAudio, "fl32"},
      {AV_CODEC_ID_PCM_F64BE, kMediaKindAudio, "fl64"}, {AV_CODEC_ID_PCM_MULAW, kMediaKindAudio, "ulaw"},
      {AV_CODEC_ID_PCM_S16BE, kMediaKindAudio, "twos"}, {AV_CODEC_ID_PCM_S8, kMediaKindAudio, "sowt"},
      {AV_CODEC_ID_PCM_S24BE, kMediaKindAudio, "in24"}, {AV_CODEC_ID_PCM_S32LE, kMediaKindAudio, "in32"},
      {AV_CODEC_ID_PCM_U8, kMediaKindAudio, "raw "},    {AV_CODEC_ID_HEVC, kMediaKindVideo, "hvc1"},
      {AV_CODEC_ID_AC3, kMediaKindAudio, "ac-3"},       {AV_CODEC_ID_MOV_TEXT, kMediaKindNone, "tx3g"},
      {AV_CODEC_ID_MPEG4, kMediaKindVideo, "mp4v"},     {AV_CODEC_ID_MP3, kMediaKindAudio, "mp4a"},
      {AV_CODEC_ID_MP3, kMediaKindNone, nullptr},       {AV_CODEC_ID_FLAC, kMediaKindAudio, nullptr},
  };
  for (const Case& c : cases) {
    // A null tag in a case means the expected result is 0.
    const uint32_t expected =
        c.tag == nullptr ? 0 : CaptureFourCC({c.tag[0], c.tag[1], c.tag[2], c.tag[3], 0});
    EXPECT_EQ(GetMp4CodecTag(c.codecId, c.mediaKind), expected) << c.codecId;
  }
  EXPECT_EQ(Mp4ObjectType(AV_CODEC_ID_AAC), 0x40);
  EXPECT_EQ(Mp4ObjectType(AV_CODEC_ID_MPEG2VIDEO), 0x61);
  EXPECT_EQ(Mp4ObjectType(AV_CODEC_ID_MP3), 0x69);
  // A codec with no object type, such as 16-bit PCM, gets 0.
  EXPECT_EQ(Mp4ObjectType(AV_CODEC_ID_PCM_S16LE), 0);
}

}  // namespace
}  // namespace capmux
