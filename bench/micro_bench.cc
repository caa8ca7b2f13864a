// Micro-benchmarks of the hot pieces of the native muxer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/nal_units.h"
#include "mp4/movie_boxes.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "qvlog/qvlog.h"
#include "support/avio_file.h"
#include "support/packet_queue.h"
#include "workload.h"

namespace capmux {
namespace {

std::string ScratchPath(const char* name) {
  const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return dir + "/capmux-micro-" + std::to_string(getpid()) + "-" + name;
}

// An Annex B access unit: a few NAL units of random bytes.
std::vector<uint8_t> AccessUnit(size_t size) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random() | 1);  // no accidental start codes
  for (size_t at = 0; at + 4 < size; at += size / 4) {
    bytes[at] = bytes[at + 1] = 0;
    bytes[at + 2] = at == 0 ? 0 : 1;
    if (at == 0) bytes[3] = 1;
  }
  return bytes;
}

void BM_ConvertNalUnits(benchmark::State& state) {
  const std::vector<uint8_t> input = AccessUnit(1 << 20);
  std::vector<uint8_t> buffer;
  for (auto _ : state) benchmark::DoNotOptimize(ConvertNalUnits(buffer, input.data(), input.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ConvertNalUnits);

// The same on real x264 output (the sink benchmark's 720p clip, cached in
// CAPMUX_BENCH_CACHE, default build-bench/cache): its bytes hold a 01 every
// couple of hundred bytes, which random test data does not show.
void BM_ConvertNalUnitsX264(benchmark::State& state) {
  const char* cache = std::getenv("CAPMUX_BENCH_CACHE");
  const bench::Clip clip = bench::LoadOrEncodeClip(cache != nullptr ? cache : "build-bench/cache", 1280, 720, 60, 10);
  std::vector<uint8_t> buffer;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const bench::Packet& packet : clip.video) {
      benchmark::DoNotOptimize(ConvertNalUnits(buffer, packet.data.data(), packet.data.size()));
      bytes += static_cast<int64_t>(packet.data.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ConvertNalUnitsX264)->Unit(benchmark::kMillisecond);

void BM_QueuePushPop(benchmark::State& state) {
  PacketQueue queue;
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    queue.Push(MakePacketCopy(payload.data(), static_cast<int>(payload.size())));
    queue.Signal();
    benchmark::DoNotOptimize(queue.PopFront());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop)->Arg(1024)->Arg(64 * 1024);

// A muxer writing to `path` with one H.264 video stream, handed out in
// `stream` when asked for.
scombase::ComRef<CMP4CaptureMuxer> VideoMuxer(const std::wstring& path, ICaptureESStream** stream) {
  scombase::ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
  muxer->SetOutputPath(path.c_str());
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamVideo;
  desc.fourcc = CaptureFourCC("C264");
  muxer->AddStream(&desc, nullptr, stream);
  return muxer;
}

// The worker's cost per sample: packets queued before Open are written as
// soon as the worker starts, so the timed part is Open to the end of Stop.
void BM_WriteSample(benchmark::State& state) {
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  const std::vector<uint8_t> frame = AccessUnit(static_cast<size_t>(state.range(0)));
  constexpr int kPackets = 2000;
  const std::string path = ScratchPath("write.mp4");
  const std::wstring widePath(path.begin(), path.end());
  for (auto _ : state) {
    state.PauseTiming();
    ICaptureESStream* stream = nullptr;
    scombase::ComRef<CMP4CaptureMuxer> muxer = VideoMuxer(widePath, &stream);
    for (int i = 0; i < kPackets; ++i) {
      CapturePacket packet;
      packet.kind = kCaptureStreamVideo;
      packet.data = frame.data();
      packet.size = static_cast<int32_t>(frame.size());
      packet.pts = packet.dts = i * 166667LL;
      stream->WritePacket(&packet, nullptr);
    }
    state.ResumeTiming();
    muxer->Open();
    muxer->Stop();
    state.PauseTiming();
    stream->Release();
    muxer->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.SetBytesProcessed(state.iterations() * kPackets * static_cast<int64_t>(frame.size()));
  unlink(path.c_str());
  unlink((path + ".midx").c_str());
  QV_SetLogCallback(nullptr, nullptr);
}
BENCHMARK(BM_WriteSample)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1080p H.264, as the movie box benchmarks record it.
CaptureStreamDesc Video1080pDesc() {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamVideo;
  desc.fourcc = CaptureFourCC("C264");
  desc.width = 1920;
  desc.height = 1080;
  return desc;
}

// Writes the movie box of tracks to a scratch file at path, timed from the
// moment the file is open (the caller paused the timing to build the tracks).
void TimeMoovBox(benchmark::State& state, const std::wstring& path, const std::vector<const Mp4Track*>& tracks) {
  platform::File file = platform::File::Open(path.c_str(), platform::OpenMode::kReadWriteCreateTruncate);
  AvioContextPtr io = MakeFileWriter(&file, 32768);
  MovieInfo movie;
  movie.tracks = tracks;
  state.ResumeTiming();
  BoxWriter out(io.get());
  WriteMoovBox(out, movie);
  avio_flush(io.get());
}

void BM_MoovBoxOneMillionSamples(benchmark::State& state) {
  const CaptureStreamDesc desc = Video1080pDesc();
  const std::string path = ScratchPath("moov.bin");
  const std::wstring widePath(path.begin(), path.end());
  for (auto _ : state) {
    state.PauseTiming();
    Mp4Track track(desc, 0, 0);
    uint64_t pos = 36;
    for (int i = 0; i < 1'000'000; ++i) {
      SampleEntry e;
      e.pos = pos;
      e.dts = i * 166667LL;
      e.size = 1000 + static_cast<uint32_t>(i % 500);
      e.cts = (i % 3) * 166667;
      e.flags = i % 240 == 0 ? kSampleFlagSync : 0;
      pos += e.size + (i % 2 == 0 ? 300 : 0);  // audio between some samples: new chunks
      track.AddSample(e, 166667);
    }
    TimeMoovBox(state, widePath, {&track});
  }
  unlink(path.c_str());
}
BENCHMARK(BM_MoovBoxOneMillionSamples)->Unit(benchmark::kMillisecond);

// The movie box Close writes after a recording of state.range(0) minutes:
// 1080p60 H.264 with B-frames and 48 kHz AAC, interleaved in the file as the
// worker writes them (by time stamp).
void BM_MoovBoxOfARecording(benchmark::State& state) {
  const CaptureStreamDesc videoDesc = Video1080pDesc();
  CaptureStreamDesc audioDesc{};
  audioDesc.kind = kCaptureStreamAudio;
  audioDesc.audioFourcc = CaptureFourCC("AAC ");
  audioDesc.sampleRate = 48000;
  audioDesc.channels = 2;
  const std::string path = ScratchPath("moov.bin");
  const std::wstring widePath(path.begin(), path.end());
  const int64_t seconds = state.range(0) * 60;
  for (auto _ : state) {
    state.PauseTiming();
    Mp4Track video(videoDesc, 0, 0);
    Mp4Track audio(audioDesc, 1, 0);
    constexpr int64_t kFrame = 166667;  // 100 ns units
    constexpr int64_t kAacFrame = 1024;  // 48 kHz units
    const int64_t frames = seconds * 60;
    const int64_t audioPackets = seconds * 48000 / kAacFrame;
    std::mt19937 random(1);
    uint64_t pos = 48;
    for (int64_t v = 0, a = 0; v < frames || a < audioPackets;) {
      const bool videoNext = a >= audioPackets || (v < frames && v * kFrame * 48 <= a * kAacFrame * 10'000'000 / 1000);
      SampleEntry e;
      e.pos = pos;
      if (videoNext) {
        e.dts = v * kFrame;
        e.size = 8000 + random() % 8000;
        e.cts = static_cast<int32_t>((v % 3 == 0 ? 2 : v % 3 == 1 ? 0 : 1) * kFrame);  // I/P then two B-frames
        e.flags = v % 120 == 0 ? kSampleFlagSync : 0;
        video.AddSample(e, kFrame);
        ++v;
      } else {
        e.dts = a * kAacFrame;
        e.size = 300 + random() % 200;
        e.flags = kSampleFlagSync;
        audio.AddSample(e, kAacFrame);
        ++a;
      }
      pos += e.size;
    }
    TimeMoovBox(state, widePath, {&video, &audio});
  }
  unlink(path.c_str());
}
BENCHMARK(BM_MoovBoxOfARecording)->Arg(60)->Arg(180)->Unit(benchmark::kMillisecond);

// Repair of a recording cut off after a million samples: a dump of one video
// stream with a million records, and an output holding their samples. The
// repair reads every sample's bytes to check them, so each is a real one: the
// smallest P-frame of the 720p clip (about 1.1 KB), stored length-prefixed as
// the worker stores it, repeated. Its 64 KiB window then serves some 60
// samples a read; larger samples cost a read each (the sink benchmark's
// repair measures a real recording's mix). The output is in /dev/shm when
// there is one: the page cache's copy, as for a repair soon after the crash.
void BM_RepairOneMillionRecords(benchmark::State& state) {
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  const char* cache = std::getenv("CAPMUX_BENCH_CACHE");
  const bench::Clip clip = bench::LoadOrEncodeClip(cache != nullptr ? cache : "build-bench/cache", 1280, 720, 60, 10);
  const bench::Packet* smallest = &clip.video.front();
  for (const bench::Packet& packet : clip.video) {
    if (packet.data.size() < smallest->data.size()) smallest = &packet;
  }
  std::vector<uint8_t> buffer;
  const size_t sampleSize = ConvertNalUnits(buffer, smallest->data.data(), smallest->data.size());
  const std::vector<uint8_t> sample(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(sampleSize));
  // Samples back to back, as many as fill about 1 MiB: one write each.
  std::vector<uint8_t> run;
  while (run.size() < (1u << 20)) run.insert(run.end(), sample.begin(), sample.end());
  const size_t samplesPerRun = run.size() / sample.size();

  const std::string path = ScratchPath("repair.mp4");
  const std::wstring widePath(path.begin(), path.end());
  constexpr int kRecords = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    // A real Open writes the file's headers and the dump's header, with the
    // clip's parameter sets; the samples and their records then go behind
    // them, as if the worker had written them.
    {
      scombase::ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
      muxer->SetOutputPath(widePath.c_str());
      CaptureStreamDesc desc{};
      desc.kind = kCaptureStreamVideo;
      desc.fourcc = CaptureFourCC("C264");
      desc.width = static_cast<uint32_t>(clip.width);
      desc.height = static_cast<uint32_t>(clip.height);
      const CaptureCodecConfig config = CaptureH264Config(clip.sps, clip.pps);
      muxer->AddStream(&desc, &config, nullptr);
      muxer->Open();
    }
    FILE* out = std::fopen(path.c_str(), "ab");
    std::fseek(out, 0, SEEK_END);
    const uint64_t dataStart = static_cast<uint64_t>(std::ftell(out));
    for (size_t written = 0; written < kRecords; written += samplesPerRun) {
      const size_t count = std::min(samplesPerRun, kRecords - written);
      std::fwrite(run.data(), 1, count * sample.size(), out);
    }
    std::fclose(out);
    out = std::fopen((path + ".midx").c_str(), "ab");
    std::vector<uint8_t> records(static_cast<size_t>(kRecords) * 44);
    for (int i = 0; i < kRecords; ++i) {
      uint8_t* r = records.data() + static_cast<size_t>(i) * 44;
      const uint32_t streamId = 0;
      SampleEntry e;
      e.pos = dataStart + static_cast<uint64_t>(i) * sample.size();
      e.dts = i * 166667LL;
      e.size = static_cast<uint32_t>(sample.size());
      e.flags = i % 240 == 0 ? kSampleFlagSync : 0;
      std::memcpy(r, &streamId, 4);
      std::memcpy(r + 4, &e, 40);
    }
    std::fwrite(records.data(), 1, records.size(), out);
    std::fclose(out);
    state.ResumeTiming();
    CaptureFixMP4File(widePath.c_str());
    state.PauseTiming();
    // A repair that kept the files measured nothing.
    if (access((path + ".midx").c_str(), F_OK) == 0) state.SkipWithError("the repair kept the files");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * static_cast<int64_t>(sample.size()));
  unlink(path.c_str());
  unlink((path + ".midx").c_str());
  QV_SetLogCallback(nullptr, nullptr);
}
BENCHMARK(BM_RepairOneMillionRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace capmux

BENCHMARK_MAIN();
