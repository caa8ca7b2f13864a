// The FFmpeg muxer used directly: its mov path with real H.264 + AAC and
// events, late H.264 parameter sets, stream numbering and refusals.
#include "ffmux/ff_capture_muxer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_module.h"
#include "platform/thread.h"
#include "host/playback_check.h"
#include "side_file_reader.h"
#include "stream_descs.h"
#include "temp_dir.h"
#include "test_log_capture.h"
#include "unwritable_output.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux {
namespace {

using scombase::ComRef;
using testing::EncodedAudio;
using testing::EncodedVideo;
using testing::HostStream;
using testing::LogCapture;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Encoded on first use and shared by every test in the suite: thirty H.264 frames.
const EncodedVideo& Video() {
  static const EncodedVideo video = [] {
    testing::VideoOptions options;
    options.frames = 30;
    return testing::EncodeH264(options);
  }();
  return video;
}

// Built on first use and shared in the same way as Video.
const EncodedAudio& Audio() {
  static const EncodedAudio audio = testing::EncodeAac(48000, 2, 45);
  return audio;
}

class FfMuxerTest : public ::testing::Test {
 protected:
  // Keeps FFmpeg's log output to errors for the whole suite.
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }

  // A muxer as the manager configures one.
  ComRef<CFFCaptureMuxer> Make(uint32_t type, const std::string& name) {
    ComRef<CFFCaptureMuxer> muxer(new CFFCaptureMuxer());
    muxer->SetOutputType(type);
    muxer->SetOutputPath(dir_.wpath(name).c_str());
    // PrepareOutput answers S_FALSE here even for an unknown output type; such a type's failure
    // only shows later, at AddStream and Open.
    EXPECT_EQ(muxer->PrepareOutput(), S_FALSE);
    return muxer;
  }
  // Every handle added through here is released in TearDown. That runs after the test body's muxer
  // reference is already gone, so streams routinely outlive their muxer.
  ICaptureESStream* Add(CFFCaptureMuxer* muxer, const CaptureStreamDesc& desc,
                        const CaptureCodecConfig* config = nullptr) {
    ICaptureESStream* stream = nullptr;
    EXPECT_EQ(muxer->AddStream(&desc, config, &stream), S_OK);
    streams_.push_back(stream);
    return stream;
  }
  void TearDown() override {
    for (ICaptureESStream* stream : streams_) stream->Release();
  }

  TempDir dir_;
  std::vector<ICaptureESStream*> streams_;
};

TEST_F(FfMuxerTest, MovWithEventsPlaysAndCarriesTheSideFile) {
  // Both output types run the same checks, each with its own file names.
  for (const char* type : {"CMP4", "SMP4"}) {
    SCOPED_TRACE(type);
    const std::string name = std::string("take-") + type + ".mp4";
    auto muxer = Make(testing::FourCC(type), name);
    HostStream video = testing::H264Stream(Video());
    testing::SetParameterSets(video, Video().sps, Video().pps);
    HostStream audio = testing::AudioStream(Audio());
    testing::SetDecoderSpecificInfo(audio, Audio().config);
    ICaptureESStream* videoStream = Add(muxer.get(), video.desc, &video.config);
    // The event stream is added between video and audio, yet the media streams still take 0 and 1
    // and the event stream takes 256.
    ICaptureESStream* keyb = Add(muxer.get(), testing::EventDesc("keyb"));
    ICaptureESStream* audioStream = Add(muxer.get(), audio.desc, &audio.config);
    ASSERT_EQ(muxer->Open(), S_OK);
    const std::string sidePath = dir_.path(std::string("take-") + type + ".exf");
    // Open creates the side file beside the movie, under the movie's name with .exf.
    EXPECT_TRUE(testing::PathExists(sidePath));
    const std::vector<HostStream> media = {video, audio};
    const std::vector<ICaptureESStream*> handles = {videoStream, audioStream};
    int events = 0;
    // One two-byte event is written per media packet, with pts counting from 0, so the event count
    // equals the media packet count.
    for (const auto& [s, p] : testing::HostOrder(media)) {
      testing::WriteHostPacket(handles[s], media[s], media[s].packets[p]);
      const Bytes payload = {'k', static_cast<uint8_t>(events)};
      CapturePacket packet;
      packet.kind = kCaptureStreamEvents;
      packet.data = payload.data();
      packet.size = 2;
      packet.pts = packet.dts = events++;
      keyb->WritePacket(&packet, nullptr);
    }
    ASSERT_EQ(muxer->Close(), S_OK);
    // Close removes the side file. Its bytes are kept in the movie instead, as the payload of a
    // trailing skip box, which the parse below reads back.
    EXPECT_FALSE(testing::PathExists(sidePath));

    const std::string path = dir_.path(name);
    // The movie must still play with the extra box and the event stream in it.
    testing::ExpectPlayback(path, testing::Expectations(media, {}, testing::TimeOrigin::kAsFed));
    const auto payload = testing::TrailingSkipPayload(testing::ReadFileBytes(path));
    ASSERT_TRUE(payload.has_value());
    const auto side = testing::ParseSideFile(*payload);
    ASSERT_TRUE(side.has_value());
    EXPECT_EQ(side->records.size(), static_cast<size_t>(events));
    EXPECT_EQ(side->recordCount, static_cast<uint32_t>(events));
    // Each pair is a stream id and its tag; the event stream sits in the middle, where it was
    // added.
    EXPECT_EQ(side->streamTags, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {256, 0}, {1, 0}}));
  }
}

// A stream's tag is its latest configuration's, before Open or while
// recording: the event box says so.
TEST_F(FfMuxerTest, StreamTagsFollowTheLatestConfiguration) {
  auto muxer = Make(CaptureFourCC("SMP4"), "tags.mov");
  HostStream video = testing::H264Stream(Video());
  // Three configurations that differ only in their tag: 5 when added, 0 before Open, 7 while
  // recording.
  const CaptureCodecConfig first = CaptureH264Config(Video().sps, Video().pps, 5);
  const CaptureCodecConfig beforeOpen = CaptureH264Config(Video().sps, Video().pps, 0);
  const CaptureCodecConfig whileRecording = CaptureH264Config(Video().sps, Video().pps, 7);
  ICaptureESStream* videoStream = Add(muxer.get(), video.desc, &first);
  ICaptureESStream* keyb = Add(muxer.get(), testing::EventDesc("keyb"));
  const CaptureCodecConfig keybTag = {.kind = 0, .streamTag = 3};
  EXPECT_EQ(videoStream->SetCodecConfig(&beforeOpen), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  EXPECT_EQ(videoStream->SetCodecConfig(&whileRecording), S_OK);
  EXPECT_EQ(keyb->SetCodecConfig(&keybTag), S_OK);
  for (const auto& packet : video.packets) testing::WriteHostPacket(videoStream, video, packet);
  ASSERT_EQ(muxer->Close(), S_OK);
  const auto payload = testing::TrailingSkipPayload(testing::ReadFileBytes(dir_.path("tags.mov")));
  ASSERT_TRUE(payload.has_value());
  const auto side = testing::ParseSideFile(*payload);
  ASSERT_TRUE(side.has_value());
  // Video ends with 7, the last tag set, rather than 5 or 0. The event stream takes the 3 set
  // after Open, though packets are written only to video.
  EXPECT_EQ(side->streamTags, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 7}, {256, 3}}));
}

TEST_F(FfMuxerTest, LateH264ParameterSetsFromTheWorker) {
  LogCapture log;
  auto muxer = Make(CaptureFourCC("CMP4"), "late.mp4");
  HostStream video = testing::H264Stream(Video());
  // The event stream is added first. stream is then reused for the video handle, which is the one
  // configured and fed.
  ICaptureESStream* stream = Add(muxer.get(), testing::EventDesc("mark"));
  stream = Add(muxer.get(), video.desc);
  ASSERT_EQ(muxer->Open(), S_OK);
  // The parameter sets arrive only after Open, in a codec configuration carrying tag 5.
  testing::SetParameterSets(video, Video().sps, Video().pps);
  video.config.streamTag = 5;
  ASSERT_EQ(stream->SetCodecConfig(&video.config), S_OK);
  for (const auto& packet : video.packets) testing::WriteHostPacket(stream, video, packet);
  ASSERT_EQ(muxer->Close(), S_OK);
  // The logged extradata length is 8 bytes more than the two parameter sets together.
  const int length = static_cast<int>(Video().sps.size() + Video().pps.size() + 8);
  // Exactly one such line is expected: the extradata is installed once, and its record type
  // matches the tag 5 set above.
  EXPECT_EQ(log.linesStartingWith(L"[CFFCaptureMuxer]Writting h264 extradata:"),
            (std::vector<std::wstring>{L"[CFFCaptureMuxer]Writting h264 extradata:" + std::to_wstring(length) +
                                       L" record type:5 streamindex:1"}));
  // The file must play even though its parameter sets were supplied only after Open.
  testing::ExpectPlayback(dir_.path("late.mp4"), testing::Expectations({video}, {}, testing::TimeOrigin::kAsFed));
}

TEST_F(FfMuxerTest, LateH264ParameterSetsFromClose) {
  LogCapture log;
  auto muxer = Make(CaptureFourCC("CMP4"), "close.mp4");
  HostStream video = testing::H264Stream(Video());
  ICaptureESStream* stream = Add(muxer.get(), video.desc);
  ASSERT_EQ(muxer->Open(), S_OK);
  // An empty PPS: the worker installs nothing, Close does.
  const Bytes noPps;
  testing::SetParameterSets(video, Video().sps, noPps);
  ASSERT_EQ(stream->SetCodecConfig(&video.config), S_OK);
  // No packet is written, so Close alone installs the extradata from the SPS.
  ASSERT_EQ(muxer->Close(), S_OK);
  // With no PPS the length is the SPS plus the same 8 bytes, and the line carries no record type
  // or stream index.
  const int length = static_cast<int>(Video().sps.size() + 8);
  EXPECT_EQ(log.linesStartingWith(L"[CFFCaptureMuxer]Writting h264 extradata:"),
            (std::vector<std::wstring>{L"[CFFCaptureMuxer]Writting h264 extradata:" + std::to_wstring(length)}));
}

TEST_F(FfMuxerTest, StreamIdsAndRefusals) {
  auto muxer = Make(CaptureFourCC("CMP4"), "ids.mp4");
  struct Case {
    const char* name;
    CaptureStreamDesc desc;
    int32_t streamId;
  };
  // streamId is the index the stream takes in the file, and -1 means none. The unknown video codec
  // still uses up index 1, which is why the next audio stream gets 2, while the audio stream
  // without a sample rate uses none. Event streams count from 256, apart from all of these.
  const Case cases[] = {
      {"a video stream", testing::VideoDesc("C264", 320, 240), 0},
      {"an audio stream FFmpeg cannot open takes no index", testing::AudioDesc("AAC ", 0, 2), -1},
      {"a video stream whose codec is unknown keeps its index", testing::VideoDesc("XVID", 320, 240), -1},
      {"the next audio stream", testing::AudioDesc("AAC ", 48000, 2), 2},
      {"events", testing::EventDesc("keyb"), 256},
      {"more events", testing::EventDesc("mice"), 257},
      {"the third event stream", testing::EventDesc("mark"), 258},
      {"MJPEG", testing::VideoDesc("MJPG", 320, 240), 3},
  };
  for (const Case& c : cases) {
    ICaptureESStream* stream = Add(muxer.get(), c.desc);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(static_cast<CFFESStreamWriter*>(stream)->streamId(), c.streamId) << c.name;
  }
  // Four file streams: video 0, the unknown video 1, audio 2 and MJPEG 3. Event streams add none.
  EXPECT_EQ(muxer->formatContext()->nb_streams, 4u);
  ICaptureESStream* refused = nullptr;
  const CaptureStreamDesc abcd = testing::EventDesc("abcd");
  // An unknown event code, kind 1 and a null description are each refused with E_FAIL. Only a
  // missing out pointer gives E_POINTER, and refused is never written.
  EXPECT_EQ(muxer->AddStream(&abcd, nullptr, &refused), E_FAIL);
  CaptureStreamDesc kindOne = testing::VideoDesc("C264", 64, 64);
  kindOne.kind = 1;
  EXPECT_EQ(muxer->AddStream(&kindOne, nullptr, &refused), E_FAIL);
  EXPECT_EQ(muxer->AddStream(nullptr, nullptr, &refused), E_FAIL);
  EXPECT_EQ(muxer->AddStream(&abcd, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(FfMuxerTest, AudioFramesGetTheirOwnTimes) {
  auto muxer = Make(CaptureFourCC("CMP4"), "frames.mp4");
  HostStream audio = testing::AudioStream(Audio());
  ICaptureESStream* stream = Add(muxer.get(), audio.desc);
  ASSERT_EQ(muxer->Open(), S_OK);
  const Bytes payload(220, 0x21);
  // The list gives a count, 3, then each frame's size: 100, 0 and 120 bytes, taken from payload in
  // turn.
  const uint32_t list[] = {3, 100, 0, 120};
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = payload.data();
  packet.pts = 0;
  // The three frames share this one packet's duration. The second frame, of size 0, produces no
  // packet.
  packet.duration = 3000000;
  stream->WritePacket(&packet, list);
  ASSERT_EQ(muxer->Close(), S_OK);
  const testing::ReadFile file = testing::ReadMediaFile(dir_.path("frames.mp4"));
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.packets.size(), 2u);
  EXPECT_EQ(file.streams[0].timeBase.den, 48000);
  EXPECT_EQ(file.packets[0].size, 100);
  EXPECT_EQ(file.packets[0].pts, 0);
  EXPECT_EQ(file.packets[1].size, 120);
  // The 120-byte frame starts at 9600 in the 1/48000 time base, not right after the 100-byte one,
  // so the empty frame still takes up time.
  EXPECT_EQ(file.packets[1].pts, 9600);
  EXPECT_TRUE(file.packets[1].key);
}

TEST_F(FfMuxerTest, PacketsOfAFailedStreamAreDropped) {
  // The WAV output gets one stream it can write and one whose codec does not exist; Open still
  // succeeds.
  auto muxer = Make(CaptureFourCC("WAV "), "failed.wav");
  ICaptureESStream* good = Add(muxer.get(), testing::AudioDesc("S16L", 48000, 1));
  ICaptureESStream* failed = Add(muxer.get(), testing::AudioDesc("XXXX", 48000, 1));  // no such codec
  ASSERT_EQ(muxer->Open(), S_OK);
  const Bytes samples(400, 3);
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = samples.data();
  packet.audioSize = 400;
  // Writing to the failed stream still answers S_OK, but its 400 bytes never reach the file, which
  // holds only the good stream's 400.
  EXPECT_EQ(failed->WritePacket(&packet, nullptr), S_OK);
  EXPECT_EQ(good->WritePacket(&packet, nullptr), S_OK);
  ASSERT_EQ(muxer->Close(), S_OK);
  const testing::ReadFile file = testing::ReadMediaFile(dir_.path("failed.wav"));
  ASSERT_TRUE(file.ok) << file.error;
  size_t bytes = 0;
  for (const auto& p : file.packets) bytes += p.data.size();
  EXPECT_EQ(bytes, 400u);
}

TEST_F(FfMuxerTest, WithoutAFormatContext) {
  ComRef<CFFCaptureMuxer> muxer(new CFFCaptureMuxer());
  // An output type with no format behind it. No format context is made, so AddStream and Open
  // fail, while Close still succeeds and creates no file.
  muxer->SetOutputType(CaptureFourCC("XXXX"));
  muxer->SetOutputPath(dir_.wpath("x.mp4").c_str());
  EXPECT_EQ(muxer->PrepareOutput(), S_FALSE);
  EXPECT_EQ(muxer->formatContext(), nullptr);
  ICaptureESStream* stream = nullptr;
  const CaptureStreamDesc audio = testing::AudioDesc("S16L", 48000, 1);
  EXPECT_EQ(muxer->AddStream(&audio, nullptr, &stream), E_FAIL);
  EXPECT_EQ(muxer->Open(), E_FAIL);
  EXPECT_EQ(muxer->Close(), S_OK);
  EXPECT_FALSE(testing::PathExists(dir_.path("x.mp4")));
}

TEST_F(FfMuxerTest, CloseAfterAFailedOpen) {
  // The directory "missing" does not exist, so Open fails; Close must still succeed, and so must a
  // second Close.
  auto muxer = Make(CaptureFourCC("WAV "), "missing/x.wav");
  Add(muxer.get(), testing::AudioDesc("S16L", 48000, 1));
  EXPECT_EQ(muxer->Open(), E_FAIL);
  EXPECT_EQ(muxer->Close(), S_OK);
  EXPECT_EQ(muxer->Close(), S_OK);
}

// The side-file thread or the worker cannot start: Open fails and leaves
// no side file.
TEST_F(FfMuxerTest, AThreadThatCannotStartFailsOpen) {
  // Each of the two values makes a thread start fail, so that both threads named above are
  // covered. The hook is reset to 0 right after Open, before any check, so no later muxer inherits
  // it.
  for (int failingStart : {1, 2}) {
    const std::string name = "t" + std::to_string(failingStart);
    auto muxer = Make(CaptureFourCC("SMP4"), name + ".mov");
    Add(muxer.get(), testing::AudioDesc("S16L", 48000, 1));
    Add(muxer.get(), testing::EventDesc("keyb"));
    platform::FailThreadStartForTesting(failingStart);
    EXPECT_EQ(muxer->Open(), E_FAIL) << name;
    platform::FailThreadStartForTesting(0);
    // No side file remains after the failed Open, and Close afterwards still succeeds.
    EXPECT_FALSE(testing::PathExists(dir_.path(name + ".exf"))) << name;
    EXPECT_EQ(muxer->Close(), S_OK) << name;
  }
}

// Once a Close failed, the file is not finished, and no later Close says so.
TEST_F(FfMuxerTest, ASecondCloseRepeatsAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "FFmpeg's own file protocol writes the WAV file, out of the file layer's fault hook, "
                  "and Windows has no device like /dev/full";
#endif
  // full.wav is set up so that writing to it fails.
  const testing::UnwritableOutput full(dir_.path("full.wav"));
  auto muxer = Make(CaptureFourCC("WAV "), "full.wav");
  ICaptureESStream* audio = Add(muxer.get(), testing::AudioDesc("S16L", 48000, 1));
  ASSERT_EQ(muxer->Open(), S_OK);
  const Bytes samples(48000, 3);
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = samples.data();
  packet.audioSize = static_cast<int32_t>(samples.size());
  // WritePacket itself succeeds; the failure only surfaces at Close.
  EXPECT_EQ(audio->WritePacket(&packet, nullptr), S_OK);
  EXPECT_EQ(muxer->Close(), E_FAIL);
  // A second Close must report the same failure instead of S_OK.
  EXPECT_EQ(muxer->Close(), E_FAIL);
}

TEST_F(FfMuxerTest, A257thStreamIsRefused) {
  auto muxer = Make(CaptureFourCC("CMP4"), "many.mp4");
  const CaptureStreamDesc keyb = testing::EventDesc("keyb");
  // 256 event streams are accepted; a 257th of the same kind is refused.
  for (int i = 0; i < 256; ++i) Add(muxer.get(), keyb);
  ICaptureESStream* stream = nullptr;
  EXPECT_EQ(muxer->AddStream(&keyb, nullptr, &stream), E_FAIL);
}

TEST_F(FfMuxerTest, AWriterOutlivingItsMuxerDropsPackets) {
  auto muxer = Make(CaptureFourCC("WAV "), "gone.wav");
  ICaptureESStream* stream = nullptr;
  const CaptureStreamDesc audio = testing::AudioDesc("S16L", 48000, 1);
  ASSERT_EQ(muxer->AddStream(&audio, nullptr, &stream), S_OK);
  muxer.reset();  // destroyed without Close
  const Bytes samples(8, 1);
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = samples.data();
  packet.audioSize = 8;
  // The muxer is gone, yet the stream still answers WritePacket and SetProperty with S_OK; the
  // packet is dropped.
  EXPECT_EQ(stream->WritePacket(&packet, nullptr), S_OK);
  const uint32_t value = 5;
  IESStreamPropertySetting* property = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_IESStreamPropertySetting, reinterpret_cast<void**>(&property)), S_OK);
  EXPECT_EQ(property->SetProperty(0, &value), S_OK);
  property->Release();
  // Release returning 0 shows that the test's own reference was the last one; the property
  // interface's reference was returned just before.
  EXPECT_EQ(stream->Release(), 0u);
}

}  // namespace
}  // namespace capmux
