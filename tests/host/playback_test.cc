// Finished recordings made through the public interface play: FFmpeg's
// demuxer and ffprobe read back every packet as it was fed, libavcodec
// decodes every frame, and GStreamer presents every frame and audio sample.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/host_module.h"
#include "host/playback_check.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

struct PlaybackCase {
  const char* name;
  std::vector<HostStream> (*make)();
  int videoFrames, audioFrames;
};

const EncodedVideo& H264() {
  static const EncodedVideo video = [] {
    VideoOptions options;
    options.frames = 40;
    options.gop = 12;
    options.firstPts = 20000000;  // a recording that starts 2 s into the host's clock
    return EncodeH264(options);
  }();
  return video;
}

const EncodedVideo& Mjpeg() {
  static const EncodedVideo video = [] {
    VideoOptions options;
    options.frames = 20;
    return EncodeMjpeg(options);
  }();
  return video;
}

HostStream H264Track() {
  HostStream s = H264Stream(H264());
  SetParameterSets(s, H264().sps, H264().pps);
  return s;
}

HostStream AacTrack(int sampleRate, int frames) {
  static std::map<int, EncodedAudio> cache;
  auto [it, inserted] = cache.try_emplace(sampleRate);
  if (inserted) it->second = EncodeAac(sampleRate, 2, frames, 20000000);
  HostStream s = AudioStream(it->second);
  SetDecoderSpecificInfo(s, it->second.config);
  return s;
}

HostStream PcmTrack(int sampleRate) {
  static std::map<int, EncodedAudio> cache;
  auto [it, inserted] = cache.try_emplace(sampleRate);
  if (inserted) it->second = MakePcmS16(sampleRate, 2, 1024, 50);
  return AudioStream(it->second);
}

const PlaybackCase kCases[] = {
    {"H264_AAC", [] { return std::vector<HostStream>{H264Track(), AacTrack(48000, 60)}; }, 40, 60},
    {"H264_PCM", [] { return std::vector<HostStream>{H264Track(), PcmTrack(48000)}; }, 40, 50},
    {"MJPEG_AAC", [] { return std::vector<HostStream>{MjpegStream(Mjpeg()), AacTrack(48000, 60)}; }, 20, 60},
    {"AAC_only", [] { return std::vector<HostStream>{AacTrack(44100, 40)}; }, 0, 40},
    {"AAC_96kHz", [] { return std::vector<HostStream>{AacTrack(96000, 50)}; }, 0, 50},
    {"PCM_96kHz", [] { return std::vector<HostStream>{PcmTrack(96000)}; }, 0, 50},
};

class PlaybackTest : public ::testing::TestWithParam<PlaybackCase> {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
};

TEST_P(PlaybackTest, EveryPacketReadsBackAndDecodes) {
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  TempDir dir;
  const std::vector<HostStream> streams = GetParam().make();
  const HostRecordingResult result =
      RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("take.mp4"), streams);
  ASSERT_EQ(result.open, S_OK);
  ASSERT_EQ(result.close, S_OK);
  const std::string path = dir.path("take.mp4");
  EXPECT_FALSE(PathExists(path + ".midx")) << "a good Close deletes the dump";
  const auto expected = Expectations(streams);

  // libavformat's demuxer, then libavcodec.
  ExpectPlayback(path, expected);
  const ReadFile file = ReadMediaFile(path);
  for (size_t s = 0; s < streams.size(); ++s) {
    EXPECT_EQ(file.streams.at(s).timeBase.den,
              streams[s].video() ? 10000000 : static_cast<int>(streams[s].desc.sampleRate));
  }

  // The ffprobe command-line tool.
  int status = -1;
  const std::string csv = FfprobeJson(path, "-show_entries packet=stream_index,pts,dts,size,flags -of csv=p=0", &status);
  ASSERT_EQ(status, 0);
  std::vector<size_t> next(streams.size(), 0);
  std::istringstream lines(csv);
  std::string line;
  size_t probed = 0;
  while (std::getline(lines, line)) {
    size_t stream = 0;
    long long pts = 0, dts = 0;
    int size = 0;
    char flags[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%zu,%lld,%lld,%d,%7s", &stream, &pts, &dts, &size, flags), 5) << line;
    ASSERT_LT(stream, streams.size());
    const ExpectedPacket& e = expected[stream].at(next[stream]++);
    EXPECT_EQ(size, e.size) << line;
    EXPECT_EQ(pts, e.pts) << line;
    EXPECT_EQ(dts, e.dts) << line;
    EXPECT_EQ(flags[0] == 'K', e.key) << line;
    ++probed;
  }
  size_t total = 0;
  for (const auto& e : expected) total += e.size();
  EXPECT_EQ(probed, total);

  // Every frame came out of the decoders.
  const DecodeReport decoded = DecodeMediaFile(path);
  EXPECT_EQ(decoded.videoFrames, GetParam().videoFrames);
  EXPECT_EQ(decoded.audioFrames, GetParam().audioFrames);

#if CAPMUX_TEST_GSTREAMER
  // A second player, which honours the track durations.
  ExpectGstPlayback(path, streams);
#endif
}

INSTANTIATE_TEST_SUITE_P(Recordings, PlaybackTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// libopus's surround encoder (mapping family 1): 5.1 and 7.1 with the
// encoder's OpusHead, and without a configuration, which the muxer then
// describes as libopus lays out that many channels. Both players decode
// every packet, and FFmpeg reads back the encoder's own OpusHead.
TEST(MultichannelOpusPlaybackTest, SurroundPlaysWithOrWithoutItsConfiguration) {
  if (!CanEncode(AV_CODEC_ID_OPUS) || !CanDecode(AV_CODEC_ID_OPUS)) GTEST_SKIP() << "no libopus in this FFmpeg";
  av_log_set_level(AV_LOG_ERROR);
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  const struct {
    const char* name;
    int channels;
    bool withConfig;
  } cases[] = {{"5.1", 6, true}, {"5.1 without a configuration", 6, false}, {"7.1 without a configuration", 8, false}};
  constexpr int kPackets = 75;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedAudio opus = EncodeOpus(c.channels, kPackets);
    HostStream stream = AudioStream(opus);
    if (c.withConfig) SetDecoderSpecificInfo(stream, opus.config);
    TempDir dir;
    const HostRecordingResult result = RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("take.mp4"), {stream});
    ASSERT_EQ(result.open, S_OK);
    EXPECT_EQ(result.close, S_OK);
    const std::string path = dir.path("take.mp4");
    const ReadFile file = ReadMediaFile(path);
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.streams[0].channels, c.channels);
    EXPECT_EQ(file.streams[0].extradata, opus.config) << "the dOps read back as the encoder's OpusHead";
    EXPECT_EQ(file.packets.size(), static_cast<size_t>(kPackets));
    const DecodeReport decoded = DecodeMediaFile(path);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.audioFrames, kPackets);
    EXPECT_EQ(decoded.audioSamples, kPackets * 960 - 312);
#if CAPMUX_TEST_GSTREAMER
    ExpectGstPlayback(path, {stream});
#endif
  }
}

}  // namespace
}  // namespace capmux::testing

namespace capmux::testing {
namespace {

// Uncompressed audio that pauses longer than one sample may last (2^31
// ticks: 12.4 hours at 48 kHz, 3.1 hours at 192 kHz) resumes with the video,
// where the host's time stamps put it; only the last frames before the pause
// carry it.
TEST(LongPausePlaybackTest, UncompressedAudioResumesWithTheVideo) {
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  const struct Case {
    const char* name;
    int sampleRate;
    int64_t pause;  // 100-ns ticks
  } cases[] = {
      {"13 hours at 48 kHz", 48000, int64_t{13} * 3600 * kHostTicksPerSecond},
      {"3.2 hours at 192 kHz", 192000, int64_t{32} * 360 * kHostTicksPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<HostStream> streams = {MjpegStream(Mjpeg()), AudioStream(MakePcmS16(c.sampleRate, 2, 1024, 40))};
    // Both stop halfway through the audio, and go on after the pause.
    const int64_t resume = streams[1].packets[20].pts;
    for (HostStream& s : streams) {
      for (EncodedPacket& p : s.packets) {
        if (p.pts >= resume) p.pts += c.pause, p.dts += c.pause;
      }
    }
    size_t firstAfter = 0;  // the first audio packet after the pause
    while (streams[1].packets[firstAfter].pts < resume) ++firstAfter;
    ASSERT_EQ(RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("take.mp4"), streams).close, S_OK);
    const std::string path = dir.path("take.mp4");
    EXPECT_TRUE(BoxTreeIsSound(path));

    // FFmpeg: where each audio frame plays, however the demuxer cuts the
    // frames into packets.
    const ReadFile file = ReadMediaFile(path);
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.streams.size(), 2u);
    std::vector<int64_t> frameTimes;
    for (const ReadPacket& p : file.packets) {
      if (p.streamIndex != 1) continue;
      for (int i = 0; i < p.size / 4; ++i) frameTimes.push_back(p.pts + i);
    }
    ASSERT_EQ(frameTimes.size(), streams[1].packets.size() * 1024);
    const int64_t origin = streams[0].packets.front().pts;
    auto hostTime = [&](int64_t ticks) { return av_rescale(ticks - origin, c.sampleRate, kHostTicksPerSecond); };
    EXPECT_NEAR(frameTimes[firstAfter * 1024], hostTime(streams[1].packets[firstAfter].pts), 1);
    EXPECT_NEAR(frameTimes.back(), hostTime(streams[1].packets.back().pts) + 1023, 1);
    EXPECT_NEAR(frameTimes[firstAfter * 1024 - 3], hostTime(streams[1].packets[firstAfter - 1].pts) + 1021, 1)
        << "the frames before the last two keep their times";
    const DecodeReport decoded = DecodeMediaFile(path);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.audioSamples, static_cast<int64_t>(frameTimes.size()));

#if CAPMUX_TEST_GSTREAMER
    // GStreamer plays it to the end with every frame. (qtdemux presents raw
    // audio as one gapless run, whatever the tables say, short pauses too.)
    const GstPlaybackReport played = GstPlaybackCheck(path);
    EXPECT_TRUE(played.finished && played.errors.empty() && played.warnings.empty()) << played.Summary();
    ASSERT_EQ(played.streams.size(), 2u) << played.Summary();
    const GstStreamReport& audio = played.streams[0].video ? played.streams[1] : played.streams[0];
    EXPECT_EQ(audio.audioSamples, static_cast<int64_t>(frameTimes.size())) << played.Summary();
#endif
  }
}

// A host that stamps its first frame to be shown before it is decoded (pts
// below dts): every frame is presented at its pts, the first at the start,
// and both players show it (GStreamer dropped a first frame presented before
// the edit list's start, and it is the key frame).
TEST(EarlyFramePlaybackTest, AFrameShownBeforeItIsDecodedKeepsItsTime) {
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  TempDir dir;
  VideoOptions options;
  options.frames = 20;
  options.bFrames = 0;
  const EncodedVideo video = EncodeH264(options);
  HostStream stream = H264Stream(video);
  SetParameterSets(stream, video.sps, video.pps);
  stream.packets[0].pts -= 333333;
  ASSERT_EQ(RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("take.mp4"), {stream}).close, S_OK);
  const std::string path = dir.path("take.mp4");
  EXPECT_TRUE(BoxTreeIsSound(path));

  // FFmpeg: each frame at its pts from the first one's (a file cannot hold a
  // dts above a pts, so only the pts are the host's).
  const ReadFile file = ReadMediaFile(path);
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.packets.size(), stream.packets.size());
  for (size_t i = 0; i < stream.packets.size(); ++i) {
    EXPECT_EQ(file.packets[i].pts, stream.packets[i].pts - stream.packets[0].pts) << "frame " << i;
    EXPECT_LE(file.packets[i].dts, file.packets[i].pts) << "frame " << i;
  }
  const DecodeReport decoded = DecodeMediaFile(path);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.videoFrames, 20);

#if CAPMUX_TEST_GSTREAMER
  ExpectGstPlayback(path, {stream});
#endif
}

TEST(MetadataPlaybackTest, FfmpegReadsTheMetadataItems) {
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> pairs;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"keyed items", {{"title", "Demo take"}, {"artist", "capmux"}},
       {{"title", "Demo take"}, {"artist", "capmux"}}},
      {"the tool item without metadata", {}, {{"encoder", "Quorvantile Capture"}}},
  };
  for (const Case& c : cases) {
    const std::wstring path = dir.wpath(std::string(c.name) + ".mp4");
    ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("CMP4"), path);
    ASSERT_NE(muxer, nullptr);
    ICaptureMultiplexerMetaSetting* meta = nullptr;
    ASSERT_EQ(muxer->QueryInterface(IID_ICaptureMultiplexerMetaSetting, reinterpret_cast<void**>(&meta)), S_OK);
    for (const auto& [key, value] : c.pairs) EXPECT_EQ(meta->SetMetaData(key, value), S_OK);
    meta->Release();
    const HostStream audio = PcmTrack(48000);
    ASSERT_EQ(muxer->AddStream(&audio.desc, nullptr, nullptr), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    ASSERT_EQ(muxer->Close(), S_OK);
    muxer->Release();
    EXPECT_TRUE(BoxTreeIsSound(dir.path(std::string(c.name) + ".mp4")));
    const ReadFile file = ReadMediaFile(dir.path(std::string(c.name) + ".mp4"));
    ASSERT_TRUE(file.ok) << file.error;
    for (const auto& [key, value] : c.expected) {
      ASSERT_TRUE(file.metadata.count(key)) << c.name << ": " << key;
      EXPECT_EQ(file.metadata.at(key), value) << c.name;
    }
  }
}

}  // namespace
}  // namespace capmux::testing
