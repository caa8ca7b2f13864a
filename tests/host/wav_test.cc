// 'WAV ' recordings go through FFmpeg's own wav muxer: the file holds exactly
// the samples fed, and nothing else is made or appended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/host_module.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

size_t FilesIn(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(dir))) ++count;
  return count;
}

TEST(WavTest, SamplesGoInExactlyAsFed) {
  av_log_set_level(AV_LOG_ERROR);
  Module module;
  ASSERT_TRUE(module.loaded());
  const struct {
    int sampleRate, channels;
  } cases[] = {{44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channels) + " channels");
    TempDir dir;
    const EncodedAudio pcm = MakePcmS16(c.sampleRate, c.channels, 1024, 20);
    const HostStream stream = AudioStream(pcm);
    ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("WAV "), dir.wpath("take.wav"));
    ASSERT_NE(muxer, nullptr);
    void* meta = nullptr;
    EXPECT_EQ(muxer->QueryInterface(IID_ICaptureMultiplexerMetaSetting, &meta), E_NOINTERFACE)
        << "FFmpeg's muxer, not the native one";
    ICaptureESStream* handle = nullptr;
    ASSERT_EQ(muxer->AddStream(&stream.desc, nullptr, &handle), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    for (const auto& packet : stream.packets) WriteHostPacket(handle, stream, packet);
    EXPECT_EQ(FilesIn(dir.path("")), 1u) << "no side file while recording";
    handle->Release();
    ASSERT_EQ(muxer->Close(), S_OK);
    muxer->Release();
    EXPECT_EQ(FilesIn(dir.path("")), 1u) << "only the WAV";

    std::vector<uint8_t> fed;
    for (const auto& packet : pcm.packets) fed.insert(fed.end(), packet.data.begin(), packet.data.end());
    const std::string path = dir.path("take.wav");
    const ReadFile file = ReadMediaFile(path);
    ASSERT_TRUE(file.ok) << file.error;
    std::vector<uint8_t> read;
    for (const auto& packet : file.packets) read.insert(read.end(), packet.data.begin(), packet.data.end());
    EXPECT_TRUE(read == fed) << "the samples differ";
    const DecodeReport decoded = DecodeMediaFile(path);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.audioSamples, int64_t{20} * 1024);

    int status = -1;
    const std::string probe =
        FfprobeJson(path, "-show_entries stream=codec_name,sample_rate,channels -of csv=p=0", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe, "pcm_s16le," + std::to_string(c.sampleRate) + "," + std::to_string(c.channels) + "\n");

    // The RIFF chunk spans the file and the data chunk ends it.
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(Le32(bytes, 4) + 8, bytes.size());
    const size_t data = bytes.size() - fed.size() - 8;
    EXPECT_EQ(std::string(bytes.begin() + static_cast<ptrdiff_t>(data), bytes.begin() + static_cast<ptrdiff_t>(data) + 4),
              "data");
    EXPECT_EQ(Le32(bytes, data + 4), fed.size());
  }
}

// WAV has no time stamps: the samples follow each other in the order the
// host handed them over, whatever its clock did, and none is lost.
TEST(WavTest, SamplesKeepTheirOrderWhateverTheClockDoes) {
  av_log_set_level(AV_LOG_QUIET);
  Module module;
  ASSERT_TRUE(module.loaded());
  const struct Case {
    const char* name;
    int64_t step;  // added to the time stamps from the 10th packet on
  } cases[] = {
      {"a step back of a second", -kHostTicksPerSecond},
      {"a step back to before the first packet", -10 * kHostTicksPerSecond},
      {"a step forward of a second", kHostTicksPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HostStream stream = AudioStream(MakePcmS16(48000, 2, 1024, 20, 5 * kHostTicksPerSecond));
    for (size_t i = 10; i < stream.packets.size(); ++i) {
      stream.packets[i].pts += c.step;
      stream.packets[i].dts += c.step;
    }
    // Handed over as the clock says, not sorted by it.
    ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("WAV "), dir.wpath("take.wav"));
    ASSERT_NE(muxer, nullptr);
    ICaptureESStream* handle = nullptr;
    ASSERT_EQ(muxer->AddStream(&stream.desc, nullptr, &handle), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    for (const auto& packet : stream.packets) WriteHostPacket(handle, stream, packet);
    handle->Release();
    EXPECT_EQ(muxer->Close(), S_OK);
    muxer->Release();
    std::vector<uint8_t> fed, read;
    for (const auto& packet : stream.packets) fed.insert(fed.end(), packet.data.begin(), packet.data.end());
    const ReadFile file = ReadMediaFile(dir.path("take.wav"));
    ASSERT_TRUE(file.ok) << file.error;
    for (const auto& packet : file.packets) read.insert(read.end(), packet.data.begin(), packet.data.end());
    EXPECT_EQ(read.size(), fed.size());
    EXPECT_TRUE(read == fed) << "the samples differ";
  }
}

// Room for RF64's 64-bit sizes is kept in the header (a 'JUNK' chunk that
// becomes 'ds64' once the file passes 4 GiB): a long recording stays a valid
// file for every reader.
TEST(WavTest, TheHeaderKeepsRoomForSizesPastFourGibibytes) {
  av_log_set_level(AV_LOG_ERROR);
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  const HostStream stream = AudioStream(MakePcmS16(48000, 2, 1024, 4));
  ASSERT_EQ(RecordThroughModule(module, CaptureFourCC("WAV "), dir.wpath("take.wav"), {stream}).close, S_OK);
  const std::vector<uint8_t> bytes = ReadFileBytes(dir.path("take.wav"));
  ASSERT_GT(bytes.size(), 48u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF") << "a small file stays plain RIFF";
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "JUNK");
  EXPECT_EQ(Le32(bytes, 16), 28u) << "room for a ds64 chunk";
}

// Packets the recording could not take are never reported as written: a
// payload near 2 GiB, for which no copy can be made, in both muxers, and a
// packet handed to the FFmpeg muxer after its Close, whose writers stay.
TEST(LostPacketsTest, CloseReportsThem) {
  av_log_set_level(AV_LOG_QUIET);
  Module module;
  ASSERT_TRUE(module.loaded());
  const HostStream stream = AudioStream(MakePcmS16(48000, 2, 1024, 4));
  const struct Case {
    const char* name;
    uint32_t type;
    const char* file;
    bool hugePacket;  // else a packet after Close
  } cases[] = {
      {"WAV, a packet near 2 GiB", CaptureFourCC("WAV "), "take.wav", true},
      {"MP4, a packet near 2 GiB", CaptureFourCC("CMP4"), "take.mp4", true},
      {"WAV, a packet after Close", CaptureFourCC("WAV "), "take.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ICaptureMultiplexer* muxer = module.CreateMuxer(c.type, dir.wpath(c.file));
    ASSERT_NE(muxer, nullptr);
    ICaptureESStream* handle = nullptr;
    ASSERT_EQ(muxer->AddStream(&stream.desc, nullptr, &handle), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    for (const auto& packet : stream.packets) WriteHostPacket(handle, stream, packet);
    if (c.hugePacket) {
      CapturePacket huge;
      huge.kind = kCaptureStreamAudio;
      huge.audioData = stream.packets[0].data.data();  // never read: no copy can be made
      huge.audioSize = INT32_MAX - 8;
      huge.pts = huge.dts = stream.packets.back().pts + 213333;
      EXPECT_EQ(handle->WritePacket(&huge, nullptr), S_OK);
      EXPECT_EQ(muxer->Close(), E_FAIL) << "a packet was lost";
    } else {
      EXPECT_EQ(muxer->Close(), S_OK);
      WriteHostPacket(handle, stream, stream.packets[0]);
      EXPECT_EQ(muxer->Close(), E_FAIL) << "a packet handed over after Close is not in the file";
    }
    // The file holds every packet that could be written.
    const ReadFile file = ReadMediaFile(dir.path(c.file));
    EXPECT_TRUE(file.ok) << file.error;
    const DecodeReport decoded = DecodeMediaFile(dir.path(c.file));
    EXPECT_EQ(decoded.audioSamples, 4 * 1024);
    handle->Release();
    muxer->Release();
  }
}

// A WAV recording past 4 GiB: about 4.5 GB written and read back, so it runs
// only when asked (CAPMUX_LARGE_TESTS=1).
TEST(WavTest, MoreThanFourGibibytesIsAnRf64File) {
  if (std::getenv("CAPMUX_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set CAPMUX_LARGE_TESTS=1 to run";
  av_log_set_level(AV_LOG_ERROR);
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  constexpr int kPackets = 4300;
  constexpr int kFrames = 262144;  // 1 MiB of 16-bit stereo
  const HostStream pcm = LongPcmStream(kPackets, kFrames);
  ASSERT_EQ(RecordThroughModule(module, CaptureFourCC("WAV "), dir.wpath("large.wav"), {pcm}).close, S_OK);
  std::ifstream in(PathFromUtf8(dir.path("large.wav")), std::ios::binary);
  std::vector<uint8_t> header(16);
  in.read(reinterpret_cast<char*>(header.data()), 16);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RF64");
  EXPECT_EQ(std::string(header.begin() + 12, header.begin() + 16), "ds64");
  int status = -1;
  const std::string probe = FfprobeJson(dir.path("large.wav"), "-show_entries stream=duration_ts -of csv=p=0", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, std::to_string(int64_t{kPackets} * kFrames) + "\n");
}

}  // namespace
}  // namespace capmux::testing
