// Close: what it writes and logs, what it deletes, and what it keeps when the
// output could not be written; the 4 GiB forms of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "dump_reader.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "platform/file_faults.h"
#include "stream_descs.h"
#include "temp_dir.h"
#include "test_log_capture.h"
#include "test_media.h"
#include "unwritable_output.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux {
namespace {

using scombase::ComRef;
using testing::LogCapture;
using testing::ReadFileBytes;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Lets writes through until the count in context runs out, fails the next
// one, then lets the rest through again.
int FailOneWrite(platform::FileOperation operation, void* context) {
  auto* left = static_cast<std::atomic<int>*>(context);
  if (operation != platform::FileOperation::kWrite) return 0;
  return left->fetch_sub(1) == 0 ? EIO : 0;
}

CapturePacket PcmPacket(const Bytes& payload, int64_t pts) {
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = payload.data();
  packet.audioSize = static_cast<int32_t>(payload.size());
  packet.pts = pts;
  packet.dts = pts;
  return packet;
}

class CloseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
  void SetUp() override { muxer_->SetOutputPath(dir_.wpath("rec.mp4").c_str()); }
  void TearDown() override {
    for (ICaptureESStream* stream : streams_) stream->Release();
  }
  ICaptureESStream* Add(const CaptureStreamDesc& desc, const CaptureCodecConfig* config = nullptr) {
    ICaptureESStream* stream = nullptr;
    EXPECT_EQ(muxer_->AddStream(&desc, config, &stream), S_OK);
    streams_.push_back(stream);
    return stream;
  }
  std::string path() const { return dir_.path("rec.mp4"); }

  TempDir dir_;
  ComRef<CMP4CaptureMuxer> muxer_{new CMP4CaptureMuxer()};
  std::vector<ICaptureESStream*> streams_;
};

TEST_F(CloseTest, LogsAndDeletesTheDump) {
  LogCapture log;
  Add(testing::AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  EXPECT_TRUE(testing::PathExists(path() + ".midx"));
  EXPECT_EQ(muxer_->Close(), S_OK);
  EXPECT_FALSE(testing::PathExists(path() + ".midx"));
  const auto lines = log.linesStartingWith(L"[CMP4CaptureMuxer::Close]");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], L"[CMP4CaptureMuxer::Close]Begin");
  EXPECT_EQ(lines[1].rfind(L"[CMP4CaptureMuxer::Close]Main flush context:" + std::wstring(testing::kPointerPrefix), 0), 0u);
  EXPECT_EQ(lines[2], L"[CMP4CaptureMuxer::Close]Main flush end");
  EXPECT_EQ(lines[3].rfind(L"[CMP4CaptureMuxer::Close]Dump io flush context:" + std::wstring(testing::kPointerPrefix), 0),
            0u);
  EXPECT_EQ(lines[4], L"[CMP4CaptureMuxer::Close]Dump io flush end");
  EXPECT_EQ(lines[5], L"[CMP4CaptureMuxer::Close]End");
}

TEST_F(CloseTest, EmptyRecordingEndsWithThe12ByteEventBox) {
  Add(testing::VideoDesc("C264", 64, 64));
  ASSERT_EQ(muxer_->Open(), S_OK);
  ASSERT_EQ(muxer_->Close(), S_OK);
  const Bytes bytes = ReadFileBytes(path());
  ASSERT_GT(bytes.size(), 48u);
  EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.begin() + 36), (Bytes{0, 0, 0, 8, 'm', 'd', 'a', 't'}));
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 44), (Bytes{'m', 'o', 'o', 'v'}));
  EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end()), (Bytes{0, 0, 0, 0x0C, 's', 'k', 'i', 'p', 'C', 'P', 'T', 'F'}));
}

TEST_F(CloseTest, WithoutOpenAndTwice) {
  LogCapture log;
  Add(testing::VideoDesc("C264", 64, 64));
  EXPECT_EQ(muxer_->Close(), S_OK);
  EXPECT_EQ(muxer_->Close(), S_OK);
  EXPECT_EQ(log.lines(), (std::vector<std::wstring>{
                             L"[CMP4CaptureMuxer::Close]Begin", L"[CMP4CaptureMuxer::Close]End",
                             L"[CMP4CaptureMuxer::Close]Begin", L"[CMP4CaptureMuxer::Close]End"}));
  EXPECT_FALSE(testing::PathExists(path()));
  EXPECT_FALSE(testing::PathExists(path() + ".midx"));
}

TEST_F(CloseTest, CloseWithoutOpenLeavesAnotherRecordingsDumpAlone) {
  { std::ofstream(testing::PathFromUtf8(path() + ".midx")) << "dump of a crashed recording"; }
  EXPECT_EQ(muxer_->Close(), S_OK);
  EXPECT_TRUE(testing::PathExists(path() + ".midx"));
}

TEST_F(CloseTest, ASecondCloseAfterARecordingChangesNothing) {
  ICaptureESStream* audio = Add(testing::AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes payload(64, 1);
  const CapturePacket packet = PcmPacket(payload, 0);
  audio->WritePacket(&packet, nullptr);
  ASSERT_EQ(muxer_->Close(), S_OK);
  const Bytes first = ReadFileBytes(path());
  EXPECT_EQ(muxer_->Close(), S_OK);
  EXPECT_EQ(ReadFileBytes(path()), first);
}

TEST_F(CloseTest, PacketsWrittenJustBeforeCloseAreInTheFile) {
  ICaptureESStream* audio = Add(testing::AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  constexpr int kPackets = 3000;
  const Bytes payload(256, 7);  // 64 stereo frames
  for (int i = 0; i < kPackets; ++i) {
    const CapturePacket packet = PcmPacket(payload, i * 13333LL);
    audio->WritePacket(&packet, nullptr);
  }
  ASSERT_EQ(muxer_->Close(), S_OK);
  // Readers cut uncompressed audio into packets of their own: count bytes.
  const testing::ReadFile file = testing::ReadMediaFile(path());
  ASSERT_TRUE(file.ok) << file.error;
  size_t bytes = 0;
  for (const auto& p : file.packets) bytes += p.data.size();
  EXPECT_EQ(bytes, kPackets * payload.size());
}

// Not even the file's headers can be written, so no recording can start.
TEST_F(CloseTest, AnOutputThatTakesNoWritesFailsOpen) {
  const testing::UnwritableOutput full(path());
  Add(testing::AudioDesc("S16L", 48000, 2));
  EXPECT_EQ(muxer_->Open(), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(testing::PathFromUtf8(path() + ".midx"))) << "a failed Open leaves no dump";
  EXPECT_EQ(muxer_->Close(), S_OK) << "nothing was opened, so nothing is unfinished";
}

// Events handed over that never reached the side file: the media are
// finished, Close reports the loss, and the side file stays (holding what
// could be kept) when there is one.
// A Close that could not finish the file stops the worker; packets handed
// over before the next Close are never written, and that Close says so,
// though it finishes the file.
TEST_F(CloseTest, PacketsAfterAFailedCloseAreReportedLost) {
  ICaptureESStream* audio = Add(testing::AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  // A batch's worth, which the worker writes at once.
  const Bytes payload(64 * 1024, 0x11);
  const CapturePacket first = PcmPacket(payload, 0), late = PcmPacket(payload, 341333);
  EXPECT_EQ(audio->WritePacket(&first, nullptr), S_OK);
  for (int i = 0; i < 5000 && std::filesystem::file_size(testing::PathFromUtf8(path())) < 36 + payload.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::SetFileFaultHook(
      [](platform::FileOperation operation, void*) { return operation == platform::FileOperation::kWrite ? ENOSPC : 0; },
      nullptr);
  EXPECT_EQ(muxer_->Close(), E_FAIL) << "the disk refused every write";
  platform::SetFileFaultHook(nullptr, nullptr);
  EXPECT_EQ(audio->WritePacket(&late, nullptr), S_OK);
  EXPECT_EQ(muxer_->Close(), E_FAIL) << "the file is finished, without the packet handed over after Close";
  EXPECT_FALSE(testing::PathExists(path() + ".midx")) << "the file is finished";
  const testing::ReadFile file = testing::ReadMediaFile(path());
  ASSERT_TRUE(file.ok) << file.error;
  int64_t bytes = 0;
  for (const testing::ReadPacket& p : file.packets) bytes += p.size;
  EXPECT_EQ(bytes, 64 * 1024);
}

// The disk fails a flush of the output while recording (a failing disk, a
// full thin-provisioned volume): the system reports the loss once, so a
// later flush may succeed over pages it lost. The failure is logged when it
// happens, Close says E_FAIL and writes no movie box over what may be
// missing, the dump stays, and the repair vouches for what is there.
TEST_F(CloseTest, AFlushThatFailsWhileRecordingFailsCloseAndKeepsTheDump) {
  ICaptureESStream* audio = Add(testing::AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  LogCapture log;
  std::atomic<int> syncs{0};
  platform::SetFileFaultHook(
      [](platform::FileOperation operation, void* context) {
        if (operation != platform::FileOperation::kSync) return 0;
        return static_cast<std::atomic<int>*>(context)->fetch_add(1) == 0 ? EIO : 0;
      },
      &syncs);
  const Bytes payload(4096, 0x11);  // 1,024 frames: 21,333 ticks
  // Until the flusher's first round has run (a second's beat), and a
  // packet after it.
  int64_t pts = 0;
  for (int i = 0; i < 400 && syncs.load() < 2; ++i, pts += 21333) {
    const CapturePacket packet = PcmPacket(payload, pts);
    EXPECT_EQ(audio->WritePacket(&packet, nullptr), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(syncs.load(), 2) << "no flush while recording";
  const CapturePacket last = PcmPacket(payload, pts);
  EXPECT_EQ(audio->WritePacket(&last, nullptr), S_OK);
  EXPECT_EQ(muxer_->Close(), E_FAIL);
  platform::SetFileFaultHook(nullptr, nullptr);
  EXPECT_EQ(log.linesStartingWith(L"Error: [CMP4CaptureMuxer::RunWriter] flush of the output failed").size(), 1u);
  EXPECT_EQ(log.linesStartingWith(L"Error: [CMP4CaptureMuxer::Close] a flush of the output failed").size(), 1u);
  ASSERT_TRUE(testing::PathExists(path() + ".midx")) << "the recording is left for repair";
  EXPECT_EQ(muxer_->Close(), E_FAIL) << "and stays so";

  CaptureFixMP4File(dir_.wpath("rec.mp4").c_str());
  EXPECT_FALSE(testing::PathExists(path() + ".midx"));
  const testing::ReadFile file = testing::ReadMediaFile(path());
  ASSERT_TRUE(file.ok) << file.error;
  int64_t bytes = 0;
  for (const testing::ReadPacket& p : file.packets) bytes += p.size;
  EXPECT_EQ(bytes, (pts / 21333 + 1) * static_cast<int64_t>(payload.size())) << "every packet written";
}

TEST_F(CloseTest, EventsThatCouldNotBeStoredFailClose) {
  const struct {
    const char* name;
    bool sideFileCreated;
  } cases[] = {{"no side file could be created", false}, {"a record could not be written", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
    muxer->SetOutputType(CaptureFourCC("SMP4"));
    muxer->SetOutputPath(dir.wpath("rec.mp4").c_str());
    if (!c.sideFileCreated) {
      std::filesystem::create_directory(testing::PathFromUtf8(dir.path("rec.exf")));
      std::filesystem::create_directory(testing::PathFromUtf8(dir.path("rec.mp4.exf")));
    }
    ICaptureESStream* audio = nullptr;
    ICaptureESStream* keyb = nullptr;
    const CaptureStreamDesc audioDesc = testing::AudioDesc("S16L", 48000, 2), keybDesc = testing::EventDesc("keyb");
    ASSERT_EQ(muxer->AddStream(&audioDesc, nullptr, &audio), S_OK);
    ASSERT_EQ(muxer->AddStream(&keybDesc, nullptr, &keyb), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    // Only the side-file thread writes until the audio goes in: one write
    // per record, and the second one fails.
    std::atomic<int> writesLeft = 1;
    if (c.sideFileCreated) platform::SetFileFaultHook(&FailOneWrite, &writesLeft);
    const Bytes payload(16, 7);
    for (int i = 0; i < 3; ++i) {
      CapturePacket event;
      event.kind = kCaptureStreamEvents;
      event.data = payload.data();
      event.size = static_cast<int32_t>(payload.size());
      event.pts = event.dts = i * 100000LL;
      EXPECT_EQ(keyb->WritePacket(&event, nullptr), S_OK);
    }
    while (c.sideFileCreated && writesLeft > -2) std::this_thread::yield();
    const Bytes samples(4096, 3);
    const CapturePacket packet = PcmPacket(samples, 0);
    audio->WritePacket(&packet, nullptr);
    EXPECT_EQ(muxer->Close(), E_FAIL);
    platform::SetFileFaultHook(nullptr, nullptr);
    EXPECT_EQ(muxer->Close(), E_FAIL) << "the events stay lost";
    audio->Release();
    keyb->Release();
    EXPECT_FALSE(testing::PathExists(dir.path("rec.mp4.midx"))) << "the media are finished";
    const testing::ReadFile file = testing::ReadMediaFile(dir.path("rec.mp4"));
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.packets.size(), 1u);
    if (c.sideFileCreated) {
      EXPECT_TRUE(testing::PathExists(dir.path("rec.exf")));
    }
  }
}

// A track with samples that nothing describes (no configuration, none in
// band, no default) is written all the same, but no decoder can be set up
// for it: Close says so in the log and in its result. One that can be
// described, or has no samples to play, is no failure.
TEST_F(CloseTest, ATrackNothingDescribesFailsClose) {
  const Bytes opusPacket = {0xF8, 0x11, 0x22, 0x33};           // CELT 20 ms, one frame
  const Bytes pSlice = {0x00, 0x00, 0x00, 0x03, 0x41, 0x9A, 0x01};  // a length-prefixed P slice
  constexpr uint8_t kMoov[] = {'m', 'o', 'o', 'v'};
  const struct {
    const char* name;
    CaptureStreamDesc desc;
    const Bytes* packet;  // written three times; null: none
    HRESULT close;
  } cases[] = {
      {"Opus of 9 channels", testing::AudioDesc("OPUS", 48000, 9), &opusPacket, E_FAIL},
      {"H.264 without parameter sets", testing::VideoDesc("C264", 64, 64, 30), &pSlice, E_FAIL},
      {"Opus of 6 channels: libopus's layout", testing::AudioDesc("OPUS", 48000, 6), &opusPacket, S_OK},
      {"H.264 without parameter sets or samples", testing::VideoDesc("C264", 64, 64, 30), nullptr, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
    muxer->SetOutputPath(dir.wpath("rec.mp4").c_str());
    ICaptureESStream* stream = nullptr;
    ASSERT_EQ(muxer->AddStream(&c.desc, nullptr, &stream), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    for (int i = 0; c.packet != nullptr && i < 3; ++i) {
      CapturePacket packet;
      packet.kind = c.desc.kind;
      if (c.desc.kind == kCaptureStreamAudio) {
        packet.audioData = c.packet->data();
        packet.audioSize = static_cast<int32_t>(c.packet->size());
      } else {
        packet.data = c.packet->data();
        packet.size = static_cast<int32_t>(c.packet->size());
      }
      packet.pts = packet.dts = i * 200'000LL;
      packet.duration = 200'000;
      EXPECT_EQ(stream->WritePacket(&packet, nullptr), S_OK);
    }
    LogCapture log;
    EXPECT_EQ(muxer->Close(), c.close);
    stream->Release();
    const auto lines = log.linesStartingWith(L"Error: [CMP4CaptureMuxer::Close] Stream 0 has no configuration");
    EXPECT_EQ(lines.size(), c.close == S_OK ? 0u : 1u);
    EXPECT_FALSE(testing::PathExists(dir.path("rec.mp4.midx"))) << "the file is finished all the same";
    const Bytes written = ReadFileBytes(dir.path("rec.mp4"));
    EXPECT_NE(std::search(written.begin(), written.end(), kMoov, kMoov + 4), written.end());
    if (c.close == S_OK) {
      const testing::ReadFile file = testing::ReadMediaFile(dir.path("rec.mp4"));
      ASSERT_TRUE(file.ok) << file.error;
      EXPECT_EQ(file.packets.size(), c.packet != nullptr ? 3u : 0u);
    }
  }
}

// The media data passes 4 GiB through a hole in a sparse file: the mdat gets
// its 64-bit header and the tracks 64-bit chunk offsets, and FFmpeg still
// reads and decodes every sample.
TEST_F(CloseTest, BeyondFourGibibytes) {
  testing::VideoOptions options;
  options.frames = 30;
  const testing::EncodedVideo video = testing::EncodeH264(options);
  const testing::EncodedAudio audio = testing::EncodeAac(48000, 2, 40);
  const CaptureCodecConfig videoConfig = CaptureH264Config(video.sps, video.pps);
  const CaptureCodecConfig audioConfig = CaptureDecoderConfig(audio.config);
  ICaptureESStream* videoStream = Add(testing::VideoDesc("C264", 320, 240), &videoConfig);
  ICaptureESStream* audioStream = Add(testing::AudioDesc("AAC ", 48000, 2), &audioConfig);
  ASSERT_EQ(muxer_->Open(), S_OK);

  constexpr uint64_t kGap = 0x100000000ull + 12345;
  muxer_->SkipMediaBytesForTesting(kGap);
  size_t v = 0, a = 0;
  while (v < video.packets.size() || a < audio.packets.size()) {
    const bool takeVideo = a == audio.packets.size() ||
                           (v < video.packets.size() && video.packets[v].dts <= audio.packets[a].dts);
    const auto& p = takeVideo ? video.packets[v++] : audio.packets[a++];
    CapturePacket packet;
    packet.pts = p.pts;
    packet.dts = p.dts;
    packet.duration = p.duration;
    if (takeVideo) {
      packet.kind = kCaptureStreamVideo;
      packet.data = p.data.data();
      packet.size = static_cast<int32_t>(p.data.size());
      packet.flags = p.key ? kCapturePacketKeyFrame : 0;
      videoStream->WritePacket(&packet, nullptr);
    } else {
      packet.kind = kCaptureStreamAudio;
      packet.audioData = p.data.data();
      packet.audioSize = static_cast<int32_t>(p.data.size());
      audioStream->WritePacket(&packet, nullptr);
    }
  }
  ASSERT_EQ(muxer_->Close(), S_OK);

  const uint64_t fileSize = std::filesystem::file_size(testing::PathFromUtf8(path()));
  EXPECT_GT(fileSize, kGap);
  std::ifstream in(testing::PathFromUtf8(path()), std::ios::binary);
  uint8_t header[16];
  in.seekg(20);
  in.read(reinterpret_cast<char*>(header), 16);
  EXPECT_EQ(Bytes(header, header + 8), (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'})) << "64-bit mdat header at 20";
  uint64_t mdatSize = 0;
  for (int i = 8; i < 16; ++i) mdatSize = mdatSize << 8 | header[i];
  EXPECT_GT(mdatSize, kGap);
  EXPECT_LT(mdatSize, fileSize);

  const testing::ReadFile file = testing::ReadMediaFile(path());
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.packets.size(), video.packets.size() + audio.packets.size());
  for (const auto& p : file.packets) EXPECT_GT(static_cast<uint64_t>(p.pos), kGap);
  const testing::DecodeReport decoded = testing::DecodeMediaFile(path());
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.videoFrames, 30);
  EXPECT_EQ(decoded.audioFrames, 40);
}

}  // namespace
}  // namespace capmux
