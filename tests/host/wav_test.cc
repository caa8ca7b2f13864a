// 'WAV ' recordings go through FFmpeg's own wav muxer: the file holds exactly
// the samples fed, and nothing else is made or appended.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_module.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/log.h>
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

}  // namespace
}  // namespace capmux::testing
