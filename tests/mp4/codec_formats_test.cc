// The codec table: every codec of the host FourCC table has a row of its
// own, and what the rows say of the sample entries agrees with QuickTime's
// sound description rules.
#include "mp4/codec_formats.h"

#include <gtest/gtest.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "capture/capmux.h"
#include "support/codec_table.h"

namespace capmux {
namespace {

TEST(CodecFormatsTest, EveryCodecOfTheFourCCTableHasItsRow) {
  for (const char* fourcc : {"C264", "VT64", "VTHW", "N264", "I264", "E264", "AAVC", "CAMF", "FJPG", "MJPG", "C265",
                             "N265", "I265", "A265", "CAV1", "NAV1", "IAV1", "AAV1", "AAC ", "S16L", "OPUS"}) {
    char code[5] = {};
    std::copy(fourcc, fourcc + 4, code);
    const AVCodecID codec = LookupCodecId(CaptureFourCC(*reinterpret_cast<const char(*)[5]>(code)));
    ASSERT_NE(codec, AV_CODEC_ID_NONE) << fourcc;
    EXPECT_EQ(CodecFormatOf(codec).codecId, codec) << fourcc << ": the tag tables' row";
  }
  // A codec without a row of its own gets the tag tables' row.
  EXPECT_EQ(CodecFormatOf(AV_CODEC_ID_NONE).entryBoxes, EntryBoxes::kEsdsForMpeg4Entries);
  EXPECT_EQ(CodecFormatOf(AV_CODEC_ID_MPEG4).codecId, AV_CODEC_ID_NONE);
}

// What a row needs to be whole: a record it can build names the boxes that
// carry it, a record from the key frame needs a builder, uncompressed audio
// stores frames as given.
TEST(CodecFormatsTest, RowsAreWhole) {
  for (const AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AV1, AV_CODEC_ID_MJPEG,
                                AV_CODEC_ID_RAWVIDEO, AV_CODEC_ID_OPUS, AV_CODEC_ID_AAC, AV_CODEC_ID_PCM_S16LE,
                                AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_AC3, AV_CODEC_ID_QDM2}) {
    const CodecFormat& row = CodecFormatOf(codec);
    SCOPED_TRACE(avcodec_get_name(codec));
    ASSERT_EQ(row.codecId, codec);
    const bool boxesOfARecord = row.entryBoxes == EntryBoxes::kAvcC || row.entryBoxes == EntryBoxes::kHvcC ||
                                row.entryBoxes == EntryBoxes::kAv1C || row.entryBoxes == EntryBoxes::kDOps;
    EXPECT_EQ(row.buildRecord != nullptr, boxesOfARecord);
    EXPECT_TRUE(!row.recordFromKeyFrame || row.buildRecord != nullptr);
    EXPECT_TRUE(row.lpcmFlags == 0 || row.sampleForm == SampleForm::kAsGiven);
    EXPECT_LE(row.soundVersion, 1) << "version 2 is the rate's, not the codec's";
    EXPECT_TRUE(row.soundVersion != 1 || row.samplesPerPacket > 0);
  }
}

}  // namespace
}  // namespace capmux
