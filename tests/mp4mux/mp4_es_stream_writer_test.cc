// The MP4 stream writer: what a new track knows of its codec, and the codec
// configuration, property and interface operations.
#include "mp4mux/mp4_es_stream_writer.h"

#include <gtest/gtest.h>

#include "mp4mux/mp4_capture_muxer.h"
#include "stream_descs.h"
#include "test_log_capture.h"

namespace capmux {
namespace {

using scombase::ComRef;
using testing::AudioDesc;
using testing::EventDesc;
using testing::VideoDesc;

// Google Test builds a new fixture for each test, so every test starts with an empty muxer whose
// media streams are numbered from 0 in the order added.
class StreamWriterTest : public ::testing::Test {
 protected:
  // The muxer's writer for desc, and the host's stream interface on it.
  CMP4ESStreamWriter* Add(const CaptureStreamDesc& desc, ICaptureESStream** stream = nullptr) {
    EXPECT_EQ(muxer_->AddStream(&desc, nullptr, stream), S_OK);
    // Event streams get no media writer, so they yield nullptr. For other kinds, the newest
    // writer, at index count minus one, is the one just added.
    return desc.kind == kCaptureStreamEvents ? nullptr : muxer_->mediaWriter(muxer_->mediaStreamCount() - 1);
  }

  ComRef<CMP4CaptureMuxer> muxer_{new CMP4CaptureMuxer()};
};

// All cases go into one muxer in turn, so the i-th case checks stream id i and track id i + 1.
// Video counts 10000000 ticks per second and audio its sample rate, except Opus, which always
// counts at 48000. The lowercase 'opus' row shows that FourCCs match case-sensitively.
TEST_F(StreamWriterTest, TrackFieldsFromTheDescription) {
  struct Case {
    CaptureStreamDesc desc;
    AVCodecID codecId;
    uint32_t codecTag;
    int32_t mediaKind;
    uint32_t timescale;
  };
  const Case cases[] = {
      {VideoDesc("MJPG", 1280, 720), AV_CODEC_ID_MJPEG, CaptureFourCC("jpeg"), 0, 10000000},
      {VideoDesc("C264", 1920, 1080), AV_CODEC_ID_H264, CaptureFourCC("avc1"), 0, 10000000},
      {AudioDesc("AAC ", 48000, 2), AV_CODEC_ID_AAC, CaptureFourCC("mp4a"), 1, 48000},
      {AudioDesc("S16L", 44100, 1), AV_CODEC_ID_PCM_S16LE, CaptureFourCC("sowt"), 1, 44100},
      {VideoDesc("XVID", 320, 240), AV_CODEC_ID_NONE, 0, 0, 10000000},
      // 'hvc1', not libavformat's first choice 'hev1': Apple's players refuse it.
      {VideoDesc("C265", 1920, 1080), AV_CODEC_ID_HEVC, CaptureFourCC("hvc1"), 0, 10000000},
      {VideoDesc("N265", 1920, 1080), AV_CODEC_ID_HEVC, CaptureFourCC("hvc1"), 0, 10000000},
      {VideoDesc("I265", 1920, 1080), AV_CODEC_ID_HEVC, CaptureFourCC("hvc1"), 0, 10000000},
      {VideoDesc("A265", 1920, 1080), AV_CODEC_ID_HEVC, CaptureFourCC("hvc1"), 0, 10000000},
      {VideoDesc("CAV1", 1280, 720), AV_CODEC_ID_AV1, CaptureFourCC("av01"), 0, 10000000},
      {VideoDesc("NAV1", 1280, 720), AV_CODEC_ID_AV1, CaptureFourCC("av01"), 0, 10000000},
      {VideoDesc("IAV1", 1280, 720), AV_CODEC_ID_AV1, CaptureFourCC("av01"), 0, 10000000},
      {VideoDesc("AAV1", 1280, 720), AV_CODEC_ID_AV1, CaptureFourCC("av01"), 0, 10000000},
      // Opus counts at 48 kHz whatever rate the host names.
      {AudioDesc("OPUS", 48000, 2), AV_CODEC_ID_OPUS, CaptureFourCC("Opus"), 1, 48000},
      {AudioDesc("OPUS", 16000, 1), AV_CODEC_ID_OPUS, CaptureFourCC("Opus"), 1, 48000},
      {AudioDesc("opus", 48000, 2), AV_CODEC_ID_NONE, 0, 1, 48000},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    CMP4ESStreamWriter* w = Add(c.desc);
    const Mp4Track& track = w->track();
    EXPECT_EQ(track.codecId, c.codecId);
    EXPECT_EQ(track.codecTag, c.codecTag);
    EXPECT_EQ(track.mediaKind, c.mediaKind);
    EXPECT_EQ(track.timescale, c.timescale);
    EXPECT_EQ(w->streamId(), id);
    EXPECT_EQ(track.trackId, id + 1);
    EXPECT_FALSE(track.started());
    EXPECT_TRUE(track.samples().empty());
    EXPECT_EQ(track.creationTime, muxer_->creationTime());
    // The track keeps a byte-for-byte copy of the description passed in.
    EXPECT_EQ(std::memcmp(&track.desc, &c.desc, sizeof(CaptureStreamDesc)), 0);
    ++id;
  }
}

// A stream of an unknown codec is taken as ever, but the host's developer
// learns from the log why its track will not play.
TEST_F(StreamWriterTest, UnknownCodecFourCCIsLogged) {
  // Captures log lines for this scope. AddStream logs an error only for an unknown media FourCC,
  // so the known HEVC tag and the event stream add none.
  testing::LogCapture log;
  Add(VideoDesc("XVID", 320, 240));
  Add(VideoDesc("C265", 320, 240));
  Add(AudioDesc("MP3 ", 48000, 2));
  Add(EventDesc("keyb"));
  const std::vector<std::wstring> errors = log.linesStartingWith(L"Error: [CMP4CaptureMuxer::AddStream]");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(L"'XVID'"), std::wstring::npos) << errors[0];
  EXPECT_NE(errors[1].find(L"'MP3 '"), std::wstring::npos) << errors[1];
}

TEST_F(StreamWriterTest, CodecConfigurationCopies) {
  ICaptureESStream* stream = nullptr;
  CMP4ESStreamWriter* w = Add(VideoDesc("C264", 640, 480), &stream);
  // A non-null sentinel, so the check below proves that GetCodecConfig writes nullptr rather than
  // leaving the pointer alone.
  CaptureCodecConfig* got = reinterpret_cast<CaptureCodecConfig*>(1);
  EXPECT_EQ(stream->GetCodecConfig(&got), S_OK);
  EXPECT_EQ(got, nullptr) << "nothing set yet";
  EXPECT_EQ(stream->SetCodecConfig(nullptr), E_FAIL);

  uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40};
  uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
  CaptureCodecConfig config;
  config.kind = kCaptureConfigH264ParameterSets;
  config.streamTag = 9;
  config.data1 = pps;
  config.size1 = sizeof pps;
  config.data2 = sps;
  config.size2 = sizeof sps;
  ASSERT_EQ(stream->SetCodecConfig(&config), S_OK);
  // The avcC is built from the describing configuration as Close builds it.
  w->track().CompleteDecoderConfig();
  // Eleven fixed bytes: a 6-byte header, a 2-byte SPS length, a PPS count and a 2-byte PPS length.
  // Here that gives 11 + 7 + 4 = 22.
  ASSERT_EQ(w->track().vosData.size(), 11 + sizeof sps + sizeof pps);
  // Version 1, then profile 0x64, compatibility 0x00 and level 0x28 copied from SPS bytes 1 to 3.
  // Then 0xFF for 4-byte length fields and 0xE1 for one SPS.
  EXPECT_EQ(std::vector<uint8_t>(w->track().vosData.begin(), w->track().vosData.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1}));

  sps[3] = 0x1F;  // the host reuses its buffers
  ASSERT_EQ(stream->GetCodecConfig(&got), S_OK);
  EXPECT_EQ(got->kind, kCaptureConfigH264ParameterSets);
  EXPECT_EQ(got->streamTag, 9u);
  ASSERT_EQ(got->size2, static_cast<int32_t>(sizeof sps));
  // The byte is still 0x28 after the host's buffer became 0x1F, so SetCodecConfig kept its own
  // copy.
  EXPECT_EQ(got->data2[3], 0x28);
  EXPECT_EQ(got->size1, static_cast<int32_t>(sizeof pps));

  // Later parameter sets replace the copy but not the avcC.
  const std::vector<uint8_t> firstAvcC = w->track().vosData;
  const uint8_t otherSps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95};
  config.data2 = otherSps;
  config.size2 = sizeof otherSps;
  ASSERT_EQ(stream->SetCodecConfig(&config), S_OK);
  w->track().CompleteDecoderConfig();
  // The avcC is built once. The second CompleteDecoderConfig leaves it unchanged, even though the
  // stored configuration now holds the 5-byte SPS.
  EXPECT_EQ(w->track().vosData, firstAvcC);
  ASSERT_EQ(stream->GetCodecConfig(&got), S_OK);
  EXPECT_EQ(got->size2, static_cast<int32_t>(sizeof otherSps));

  // Other kinds keep only the two words.
  CaptureCodecConfig none;
  none.kind = 7;
  none.streamTag = 3;
  none.data1 = pps;
  none.size1 = 4;
  ASSERT_EQ(stream->SetCodecConfig(&none), S_OK);
  ASSERT_EQ(stream->GetCodecConfig(&got), S_OK);
  EXPECT_EQ(got->kind, 7u);
  EXPECT_EQ(got->streamTag, 3u);
  // The four bytes given in data1 are dropped, so for this kind the copy has size1 0.
  EXPECT_EQ(got->size1, 0);
  stream->Release();
}

// A 2-byte SPS lacks the profile, compatibility and level bytes at offsets 1 to 3. The set is
// still accepted, but no avcC is built.
TEST_F(StreamWriterTest, ShortSpsLeavesNoAvcC) {
  ICaptureESStream* stream = nullptr;
  CMP4ESStreamWriter* w = Add(VideoDesc("C264", 640, 480), &stream);
  const uint8_t sps[] = {0x67, 0x64};
  CaptureCodecConfig config;
  config.kind = kCaptureConfigH264ParameterSets;
  config.data2 = sps;
  config.size2 = sizeof sps;
  EXPECT_EQ(stream->SetCodecConfig(&config), S_OK);
  w->track().CompleteDecoderConfig();
  EXPECT_TRUE(w->track().vosData.empty());
  stream->Release();
}

TEST_F(StreamWriterTest, SetProperty) {
  ICaptureESStream* stream = nullptr;
  CMP4ESStreamWriter* w = Add(AudioDesc("AAC ", 48000, 2), &stream);
  IESStreamPropertySetting* property = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_IESStreamPropertySetting, reinterpret_cast<void**>(&property)), S_OK);
  const uint32_t value = 42;
  // Only property id 0 with a non-null value is accepted.
  EXPECT_EQ(property->SetProperty(1, &value), E_FAIL);
  EXPECT_EQ(property->SetProperty(0, nullptr), E_FAIL);
  EXPECT_EQ(property->SetProperty(0, &value), S_OK);
  EXPECT_EQ(w->propertyValue(), 42u);

  // Preset, so the check shows that a failed QueryInterface clears the out pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(property->QueryInterface(IID_ICaptureMultiplexer, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ICaptureESStream* back = nullptr;
  ASSERT_EQ(property->QueryInterface(IID_ICaptureESStream, reinterpret_cast<void**>(&back)), S_OK);
  // The property interface hands back the very stream pointer that AddStream gave. Each successful
  // query adds a reference, and the lines below release them.
  EXPECT_EQ(back, stream);
  back->Release();
  property->Release();
  stream->Release();
}

// An event stream has no media writer, yet AddStream still hands back a stream interface.
TEST_F(StreamWriterTest, EventStreamsHaveNoMediaKind) {
  ICaptureESStream* stream = nullptr;
  Add(EventDesc("keyb"), &stream);
  ASSERT_NE(stream, nullptr);
  stream->Release();
}

TEST(StreamWriterLifetimeTest, AStreamOutlivingItsMuxerDropsPackets) {
  auto* muxer = new CMP4CaptureMuxer();
  // Created without a ComRef, so this test counts the muxer's references by hand.
  muxer->AddRef();
  const CaptureStreamDesc video = VideoDesc("C264", 64, 64);
  ICaptureESStream* stream = nullptr;
  ASSERT_EQ(muxer->AddStream(&video, nullptr, &stream), S_OK);
  // The count reaching 0 shows that the stream kept no reference to the muxer.
  EXPECT_EQ(muxer->Release(), 0u);
  const uint8_t payload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  CapturePacket packet;
  packet.kind = kCaptureStreamVideo;
  packet.data = payload;
  packet.size = sizeof payload;
  // The muxer is gone, yet the write still returns S_OK, and the stream's own count then falls to
  // 0.
  EXPECT_EQ(stream->WritePacket(&packet, nullptr), S_OK);
  EXPECT_EQ(stream->Release(), 0u);
}

}  // namespace
}  // namespace capmux
