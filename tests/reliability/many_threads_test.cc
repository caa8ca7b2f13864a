// Many host threads at once: 8 threads x 50,000 packets over 4 media streams
// and 4 event streams. Nothing is lost and every stream keeps its order. With
// a slow disk the host threads never wait for a write: the queue grows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ffmux/ff_capture_muxer.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "platform/file_faults.h"
#include "side_file_reader.h"
#include "stream_descs.h"
#include "temp_dir.h"

namespace capmux {
namespace {

using scombase::ComRef;
using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 8;
constexpr int kMediaStreams = 4;

struct Recording {
  ComRef<CMP4CaptureMuxer> muxer{new CMP4CaptureMuxer()};
  std::vector<ICaptureESStream*> streams;  // 4 media, then 4 event streams

  explicit Recording(const std::wstring& path) {
    muxer->SetOutputType(CaptureFourCC("SMP4"));
    muxer->SetOutputPath(path.c_str());
    const CaptureStreamDesc descs[] = {
        testing::VideoDesc("MJPG", 64, 64), testing::VideoDesc("MJPG", 64, 64),
        testing::AudioDesc("S16L", 48000, 1), testing::AudioDesc("S16L", 48000, 1),
        testing::EventDesc("keyb"), testing::EventDesc("mice"), testing::EventDesc("mark"),
        testing::EventDesc("keyb")};
    for (const CaptureStreamDesc& desc : descs) {
      ICaptureESStream* stream = nullptr;
      EXPECT_EQ(muxer->AddStream(&desc, nullptr, &stream), S_OK);
      streams.push_back(stream);
    }
  }
  ~Recording() {
    for (ICaptureESStream* stream : streams) stream->Release();
  }

  // Thread t feeds stream t: packet i carries i in its first bytes and its
  // time, so that order and completeness can be checked afterwards.
  void Feed(int t, int packets) {
    for (int i = 0; i < packets; ++i) {
      const Bytes payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
                             static_cast<uint8_t>(t)};
      CapturePacket packet;
      packet.pts = packet.dts = i * 1000LL;
      packet.duration = 1000;
      packet.kind = t < 2 ? kCaptureStreamVideo : t < 4 ? kCaptureStreamAudio : kCaptureStreamEvents;
      if (packet.kind == kCaptureStreamAudio) {
        packet.audioData = payload.data();
        packet.audioSize = 4;
      } else {
        packet.data = payload.data();
        packet.size = 4;
        packet.flags = kCapturePacketKeyFrame;
      }
      streams[t]->WritePacket(&packet, nullptr);
    }
  }
};

TEST(ManyThreadsTest, NothingIsLostAndEveryStreamKeepsItsOrder) {
  constexpr int kPerThread = 50000;
  testing::TempDir dir;
  Recording recording(dir.wpath("many.mp4"));
  ASSERT_EQ(recording.muxer->Open(), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&recording, t] { recording.Feed(t, kPerThread); });
  for (auto& thread : threads) thread.join();
  // Stop the worker only: the tracks can then be read before Close lets them go.
  recording.muxer->Stop();
  for (int s = 0; s < kMediaStreams; ++s) {
    const CMP4ESStreamWriter* track = recording.muxer->mediaWriter(s);
    ASSERT_EQ(track->track().samples().size(), static_cast<size_t>(kPerThread)) << s;
    // Audio times are in the sample rate: 1,000 units of 100 ns are 4.8 samples.
    const int64_t step = s < 2 ? 1000 : 0;
    for (int i = 0; i < kPerThread; ++i) {
      if (step != 0) {
        ASSERT_EQ(track->track().samples()[i].dts, i * step) << s;
      }
      if (i > 0) {
        ASSERT_GE(track->track().samples()[i].dts, track->track().samples()[i - 1].dts) << s;
      }
    }
  }
  ASSERT_EQ(recording.muxer->Close(), S_OK);

  const auto payload = testing::TrailingSkipPayload(testing::ReadFileBytes(dir.path("many.mp4")));
  ASSERT_TRUE(payload.has_value());
  const auto side = testing::ParseSideFile(*payload);
  ASSERT_TRUE(side.has_value());
  ASSERT_EQ(side->records.size(), static_cast<size_t>(4 * kPerThread));
  std::vector<int64_t> next(4, 0);
  for (const auto& record : side->records) {
    const auto stream = record.entry.streamId - 256;
    ASSERT_LT(stream, 4u);
    ASSERT_EQ(record.entry.pts, next[stream] * 1000);
    ++next[stream];
  }
}

// A disk whose every write takes 1 ms, and the threads that wrote.
struct SlowDisk {
  std::mutex mutex;
  std::set<std::thread::id> writers;
  std::atomic<int> writes{0};

  static int Hook(platform::FileOperation operation, void* context) {
    auto* self = static_cast<SlowDisk*>(context);
    if (operation != platform::FileOperation::kWrite) return 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->writers.insert(std::this_thread::get_id());
    }
    ++self->writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
};

TEST(ManyThreadsTest, ASlowDiskNeverHoldsUpTheHostThreads) {
  constexpr int kPerThread = 500;
  testing::TempDir dir;
  Recording recording(dir.wpath("slow.mp4"));
  ASSERT_EQ(recording.muxer->Open(), S_OK);
  SlowDisk disk;
  platform::SetFileFaultHook(&SlowDisk::Hook, &disk);
  std::vector<std::thread> threads;
  std::set<std::thread::id> hostThreads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recording, t] { recording.Feed(t, kPerThread); });
    hostThreads.insert(threads.back().get_id());
  }
  for (auto& thread : threads) thread.join();
  const int writesWhileHosting = disk.writes.load();
  ASSERT_EQ(recording.muxer->Close(), S_OK);
  platform::SetFileFaultHook(nullptr, nullptr);
  // Every event is a write of its own: 2,000 of them at 1 ms cannot all have
  // happened while the hosts were feeding, so the queues held them.
  EXPECT_LT(writesWhileHosting, disk.writes.load());
  RecordProperty("writes_while_hosting", writesWhileHosting);
  RecordProperty("writes_in_all", disk.writes.load());
  for (const auto& writer : disk.writers) EXPECT_EQ(hostThreads.count(writer), 0u) << "a host thread wrote";
  const auto payload = testing::TrailingSkipPayload(testing::ReadFileBytes(dir.path("slow.mp4")));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(testing::ParseSideFile(*payload)->records.size(), static_cast<size_t>(4 * kPerThread));
}

// A host that tears down on an error path releases the muxer while another
// of its threads still writes to a stream it holds (COM's rule: the stream
// stays safe to call). The write in flight ends before the muxer goes, the
// writes after it are dropped at once, and a released muxer stops taking
// packets, so its worker's last drain ends (the thread-sanitizer build runs
// this).
TEST(ManyThreadsTest, AMuxerReleasedWhileAnotherThreadWrites) {
  struct Case {
    const char* name;
    scombase::ComRef<CaptureMuxerBase> (*make)(const std::wstring& path);
  };
  const Case cases[] = {
      {"CMP4",
       [](const std::wstring& path) {
         scombase::ComRef<CaptureMuxerBase> muxer(new CMP4CaptureMuxer());
         muxer->SetOutputType(CaptureFourCC("CMP4"));
         muxer->SetOutputPath(path.c_str());
         return muxer;
       }},
      {"WAV",
       [](const std::wstring& path) {
         scombase::ComRef<CaptureMuxerBase> muxer(new CFFCaptureMuxer());
         muxer->SetOutputType(CaptureFourCC("WAV "));
         muxer->SetOutputPath(path.c_str());
         muxer->PrepareOutput();
         return muxer;
       }},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      testing::TempDir dir;
      scombase::ComRef<CaptureMuxerBase> muxer = c.make(dir.wpath("take.out"));
      const CaptureStreamDesc desc = testing::AudioDesc("S16L", 48000, 2);
      ICaptureESStream* stream = nullptr;
      ASSERT_EQ(muxer->AddStream(&desc, nullptr, &stream), S_OK);
      ASSERT_EQ(muxer->Open(), S_OK);
      std::atomic<bool> released{false};
      std::atomic<int> afterRelease{0};
      std::thread writer([&] {
        const Bytes payload(1920, 0x22);
        for (int64_t i = 0; afterRelease.load() < 200; ++i) {
          CapturePacket packet;
          packet.kind = kCaptureStreamAudio;
          packet.audioData = payload.data();
          packet.audioSize = static_cast<int32_t>(payload.size());
          packet.pts = packet.dts = i * 100000;
          EXPECT_EQ(stream->WritePacket(&packet, nullptr), S_OK);
          if (released.load()) afterRelease.fetch_add(1);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
      muxer.reset();  // the host's last reference: no Close
      released.store(true);
      writer.join();
      stream->Release();
    }
  }
}

}  // namespace
}  // namespace capmux
