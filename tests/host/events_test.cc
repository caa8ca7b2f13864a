// 'SMP4' recordings carry the host's input events: while recording they go to
// the event side file beside the output, and Close moves that file into the
// recording's trailing 'skip' box.
#include <gtest/gtest.h>

#include <thread>

#include "host/host_module.h"
#include "host/playback_check.h"
#include "side_file_reader.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an event stream's descriptor from the first four characters of type. Called with one
// argument, this is the overload used here, not the header's one that also takes times.
CaptureStreamDesc EventStream(const char* type) {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamEvents;
  // The four characters are copied into a terminated five-character array, so CaptureFourCC sees
  // them as it would a literal; type must hold at least four characters.
  desc.fourcc = CaptureFourCC({type[0], type[1], type[2], type[3], 0});
  return desc;
}

// One event as a thread fed it, kept so the records read back can be compared with it.
struct FedEvent {
  uint32_t streamId;
  int64_t pts;
  Bytes payload;
};

class EventsTest : public ::testing::Test {
 protected:
  // FFmpeg logs only errors for the whole suite, keeping the playback checks quiet.
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
};

TEST_F(EventsTest, SideFileEndsUpInTheRecording) {
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  VideoOptions options;
  options.frames = 60;
  const EncodedVideo video = EncodeH264(options);
  const EncodedAudio audio = EncodeAac(48000, 2, 90);
  HostStream videoStream = H264Stream(video);
  SetParameterSets(videoStream, video.sps, video.pps);
  // The tags 11 and 22 come back in the side file's tag list, paired with the media stream ids 0
  // and 1.
  videoStream.config.streamTag = 11;
  HostStream audioStream = AudioStream(audio);
  SetDecoderSpecificInfo(audioStream, audio.config);
  audioStream.config.streamTag = 22;
  const std::vector<HostStream> media = {videoStream, audioStream};

  // With 'SMP4', the events of take.mp4 go to take.exf while recording.
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("SMP4"), dir.wpath("take.mp4"));
  ASSERT_NE(muxer, nullptr);
  std::vector<ICaptureESStream*> mediaHandles(2);
  ASSERT_EQ(muxer->AddStream(&videoStream.desc, &videoStream.config, &mediaHandles[0]), S_OK);
  // The event streams are added between video and audio. The expected lists show media ids 0 and 1
  // and event ids 256, 257 and 258, in the order AddStream was called.
  std::vector<ICaptureESStream*> eventHandles(3);
  const char* types[] = {"keyb", "mice", "mark"};
  for (int i = 0; i < 3; ++i) {
    const CaptureStreamDesc desc = EventStream(types[i]);
    CaptureCodecConfig tag;
    tag.streamTag = 100 + i;
    ASSERT_EQ(muxer->AddStream(&desc, &tag, &eventHandles[i]), S_OK);
  }
  ASSERT_EQ(muxer->AddStream(&audioStream.desc, &audioStream.config, &mediaHandles[1]), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  EXPECT_TRUE(PathExists(dir.path("take.exf"))) << "the side file lies beside the output while recording";

  // Thousands of events from four threads, while the media goes in on this one.
  constexpr int kThreads = 4, kPerThread = 1500;
  // Each thread appends only to its own vector, so no lock is needed.
  std::vector<std::vector<FedEvent>> fed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; the other captures are shared and stay alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread cycles through the three event streams. For example, t=1, i=0 gives stream 1
        // ('mice', id 257).
        const int stream = (t + i) % 3;
        // pts = i*1000 + t, so pts % 1000 recovers the thread because t < 1000. For example, t=2,
        // i=5 gives 5002.
        FedEvent event{256u + static_cast<uint32_t>(stream), i * 1000LL + t,
                       Bytes(static_cast<size_t>(i % 40), static_cast<uint8_t>(t))};
        // The payload is i % 40 bytes of value t, prefixed with i's two low bytes, so its size
        // runs from 2 to 41.
        event.payload.insert(event.payload.begin(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        CapturePacket packet;
        packet.kind = kCaptureStreamEvents;
        packet.data = event.payload.data();
        packet.size = static_cast<int32_t>(event.payload.size());
        packet.pts = event.pts;
        packet.dts = event.pts;
        // All threads write to the same three handles at once, while the media goes in on the main
        // thread. The result is not checked here; the record count checks it instead.
        eventHandles[stream]->WritePacket(&packet, nullptr);
        fed[t].push_back(std::move(event));
      }
    });
  }
  for (const auto& [s, p] : HostOrder(media)) WriteHostPacket(mediaHandles[s], media[s], media[s].packets[p]);
  // The joins come before any Release, so no event write overlaps a release or Close.
  for (auto& thread : threads) thread.join();
  for (ICaptureESStream* h : mediaHandles) h->Release();
  for (ICaptureESStream* h : eventHandles) h->Release();
  ASSERT_EQ(muxer->Close(), S_OK);
  muxer->Release();
  // After Close the side file is gone, and its contents are the payload of the trailing 'skip'
  // box.
  EXPECT_FALSE(PathExists(dir.path("take.exf")));

  const Bytes file = ReadFileBytes(dir.path("take.mp4"));
  const auto payload = TrailingSkipPayload(file);
  ASSERT_TRUE(payload.has_value()) << "the recording ends with a 'skip' box";
  const auto side = ParseSideFile(*payload);
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->eventStreams, (std::vector<std::pair<uint32_t, uint32_t>>{
                                    {256, CaptureFourCC("keyb")}, {257, CaptureFourCC("mice")},
                                    {258, CaptureFourCC("mark")}}));
  EXPECT_EQ(side->streamTags, (std::vector<std::pair<uint32_t, uint32_t>>{
                                  {0, 11}, {256, 100}, {257, 101}, {258, 102}, {1, 22}}));
  // 4 × 1500 = 6000 records.
  ASSERT_EQ(side->records.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(side->recordCount, side->records.size());
  ASSERT_EQ(side->index.size(), side->records.size());
  // Each index entry takes 32 bytes, and the table is the last thing in the side file.
  EXPECT_EQ(side->indexOffset + side->index.size() * 32, side->size) << "the index table ends the file";
  // Every thread's events, in its order, with their streams, times and bytes.
  std::vector<size_t> next(kThreads, 0);
  // Threads may interleave in the file, but each thread's events must keep their order; next[t]
  // walks through fed[t].
  for (size_t r = 0; r < side->records.size(); ++r) {
    const SideRecord& record = side->records[r];
    EXPECT_EQ(side->index[r], record.entry);
    // Every record's payload starts 33 bytes after the record does.
    EXPECT_EQ(record.entry.payloadOffset, record.start + 33);
    const int t = static_cast<int>(record.entry.pts % 1000);
    ASSERT_LT(t, kThreads);
    const FedEvent& expected = fed[t][next[t]++];
    EXPECT_EQ(record.entry.streamId, expected.streamId);
    EXPECT_EQ(record.entry.pts, expected.pts);
    EXPECT_EQ(record.payload, expected.payload);
  }
  // Expectations skips event streams, so only the two media tracks must play.
  ExpectPlayback(dir.path("take.mp4"), Expectations(media));
}

// A folder with a '.' and a file name without one: the events go beside the
// output, named after it, and end up in its event box.
TEST_F(EventsTest, AFileNameWithoutExtensionKeepsItsEvents) {
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  // The folder name holds a '.' while the file name "take" has none.
  std::filesystem::create_directory(PathFromUtf8(dir.path("cam.1")));
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("SMP4"), dir.wpath("cam.1/take"));
  ASSERT_NE(muxer, nullptr);
  const CaptureStreamDesc keyb = EventStream("keyb");
  ICaptureESStream* events = nullptr;
  ASSERT_EQ(muxer->AddStream(&keyb, nullptr, &events), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  // ".exf" is appended to the whole name, giving cam.1/take.exf.
  EXPECT_TRUE(PathExists(dir.path("cam.1/take.exf")));
  const Bytes payload = {1, 2, 3};
  CapturePacket packet;
  packet.kind = kCaptureStreamEvents;
  packet.data = payload.data();
  packet.size = 3;
  EXPECT_EQ(events->WritePacket(&packet, nullptr), S_OK);
  events->Release();
  ASSERT_EQ(muxer->Close(), S_OK);
  muxer->Release();
  // Cutting the name at the folder's '.' would have given cam.exf.
  EXPECT_FALSE(PathExists(dir.path("cam.exf"))) << "never in the parent folder";
  EXPECT_FALSE(PathExists(dir.path("cam.1/take.exf")));
  const auto box = TrailingSkipPayload(ReadFileBytes(dir.path("cam.1/take")));
  ASSERT_TRUE(box.has_value());
  const auto side = ParseSideFile(*box);
  ASSERT_TRUE(side.has_value());
  ASSERT_EQ(side->records.size(), 1u);
  EXPECT_EQ(side->records[0].payload, payload);
}

TEST_F(EventsTest, ACmp4RecordingDropsEvents) {
  Module module;
  ASSERT_TRUE(module.loaded());
  TempDir dir;
  // For 'CMP4', AddStream still accepts an event stream, but no side file is written.
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("CMP4"), dir.wpath("take.mp4"));
  const CaptureStreamDesc keyb = EventStream("keyb");
  ICaptureESStream* events = nullptr;
  ASSERT_EQ(muxer->AddStream(&keyb, nullptr, &events), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  EXPECT_FALSE(PathExists(dir.path("take.exf")));
  events->Release();
  ASSERT_EQ(muxer->Close(), S_OK);
  muxer->Release();
  const Bytes file = ReadFileBytes(dir.path("take.mp4"));
  // The file ends with a 12-byte 'skip' box: a size of 12, the type, then four bytes that carry no
  // events.
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), (Bytes{0, 0, 0, 12, 's', 'k', 'i', 'p', 'C', 'P', 'T', 'F'}));
}

}  // namespace
}  // namespace capmux::testing
