#include "sinks.h"

#include "mp4mux/record_checksum.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "capture/capmux.h"
#include "host/host_module.h"
#include "qvlog/qvlog.h"

namespace capmux::bench {
namespace {

constexpr AVRational kHost = {1, 10'000'000};
using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the benchmark's fsync, fdatasync, writev and sync_file_range below note of a capmux
// recording, in this process (each run has one of its own). Times are
// steady-clock nanoseconds.
enum Phase { kOther, kOpening, kRecording, kClosing };
std::atomic<int> phase{kOther};
// capmux-noflush: every flush before Close begins returns at once.
std::atomic<bool> skipFlushesBeforeClose{false};
std::atomic<int64_t> openFlushNs{0};
// CPU time of the calling thread inside the real flushes of the points, of
// Close (before its final fsync), and inside the writeback starts: the part
// of the kernel's work on the data that is charged to the recording.
std::atomic<int64_t> pointCpuNs{0}, closeFlushCpuNs{0}, writebackCpuNs{0};
// When the first fsync after Close began was called (0: none yet), for
// "Close before its final fsync", and the time spent in the flushes before it.
std::atomic<int64_t> firstFsyncNs{0};
std::atomic<int64_t> closeFlushNs{0};
// What tells capmux's writer at work from its idling: when its last write of
// media data, writeback start or durability point returned, and whether a
// point is under way (from the output's flush to the dump's).
std::atomic<int64_t> lastWorkNs{0};
std::atomic<int64_t> lastWritebackNs{0};  // when the last writeback start returned
std::atomic<int64_t> pointStartNs{0};
std::atomic<bool> pointOpen{false};
std::atomic<int> callsUnderWay{0};  // writes and writeback starts
std::atomic<pid_t> writerThread{0};
// --flush-every-mib: a point flushes only once this much was written since
// the last point that did (0: every point).
uint64_t flushEveryBytes = 0;
std::atomic<uint64_t> bytesSinceFlush{0};
thread_local bool pointSkipped = false;
std::mutex pointMutex;
std::vector<double> pointMs;  // every point's span while recording

void NoteWork() { lastWorkNs.store(NowNs()); }

// Whether the thread is asleep (not running nor waiting for a core).
bool Sleeping(pid_t thread) {
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return true;
  text[length] = 0;
  const char* state = std::strrchr(text, ')');
  return state != nullptr && state[1] == ' ' && state[2] != 'R';
}

// Whether fd is the recovery dump: a point flushes the output, then the dump.
bool IsDump(int fd) {
  char link[32], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target);
  return length > 5 && std::memcmp(target + length - 5, ".midx", 5) == 0;
}

template <typename Fn>
Fn RealFunction(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Runs a flush (or skips it, for capmux-noflush before Close) and returns its
// result, how long it took and the CPU time it took on this thread.
int Flush(int (*real)(int), int fd, int64_t* ns, int64_t* cpuNs) {
  const int now = phase.load();
  const bool skip = skipFlushesBeforeClose.load() && now != kClosing;
  const int64_t start = NowNs(), cpuStart = ThreadCpuNs();
  const int result = skip ? 0 : real(fd);
  *ns = NowNs() - start;
  *cpuNs = ThreadCpuNs() - cpuStart;
  if (now == kOpening) openFlushNs += *ns;
  return result;
}

}  // namespace
}  // namespace capmux::bench

// The benchmark's own fsync, fdatasync, writev and sync_file_range, which the
// libraries' calls reach before libc's (an executable's symbols come first):
// they note what capmux writes and flushes and when, then do what libc's
// would (but for the flushes they are told to skip).
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using namespace capmux::bench;
  static const auto real = RealFunction<int (*)(int)>("fsync");
  if (phase.load() == kClosing && firstFsyncNs.load() == 0) firstFsyncNs.store(NowNs());
  int64_t ns = 0, cpuNs = 0;
  return Flush(real, fd, &ns, &cpuNs);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  using namespace capmux::bench;
  static const auto real = RealFunction<int (*)(int)>("fdatasync");
  const int now = phase.load();
  const bool dump = now == kRecording && IsDump(fd);
  if (now == kRecording && !dump) {
    pointStartNs.store(NowNs());
    pointOpen.store(true);
    pointSkipped = bytesSinceFlush.load() < flushEveryBytes;
    if (!pointSkipped) bytesSinceFlush.store(0);
  }
  int64_t ns = 0, cpuNs = 0;
  const int result = now == kRecording && pointSkipped ? 0 : Flush(real, fd, &ns, &cpuNs);
  if (now == kRecording) pointCpuNs += cpuNs;
  if (now == kClosing && firstFsyncNs.load() == 0) {
    closeFlushNs += ns;
    closeFlushCpuNs += cpuNs;
  }
  if (dump && pointOpen.load()) {
    const int64_t end = NowNs();
    {
      const std::lock_guard<std::mutex> lock(pointMutex);
      pointMs.push_back(static_cast<double>(end - pointStartNs.load()) / 1e6);
    }
    NoteWork();
    pointOpen.store(false);
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* vectors, int count) {
  using namespace capmux::bench;
  static const auto real = RealFunction<ssize_t (*)(int, const struct iovec*, int)>("writev");
  static thread_local const pid_t thread = gettid();  // a system call each time otherwise
  writerThread.store(thread);
  ++callsUnderWay;
  const ssize_t result = real(fd, vectors, count);
  --callsUnderWay;
  if (result > 0) bytesSinceFlush += static_cast<uint64_t>(result);
  // Only capmux's media data goes out gathered.
  NoteWork();
  return result;
}

// capmux's writer starts the writeback of what it wrote when its queue runs
// empty, which can wait for the disk: work, not idling.
extern "C" __attribute__((visibility("default"))) int sync_file_range(int fd, off_t offset, off_t bytes,
                                                                      unsigned int flags) {
  using namespace capmux::bench;
  static const auto real = RealFunction<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
  ++callsUnderWay;
  const int64_t cpuStart = ThreadCpuNs();
  const int result = real(fd, offset, bytes, flags);
  writebackCpuNs += ThreadCpuNs() - cpuStart;
  --callsUnderWay;
  NoteWork();
  lastWritebackNs.store(lastWorkNs.load());
  return result;
}

namespace capmux::bench {
namespace {

class RawSink final : public Sink {
 public:
  ~RawSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(const std::string& path, const Clip&) override {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }
  void Write(const LoopedPacket& p) override {
    const auto& data = p.packet->data;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t wrote = ::write(fd_, data.data() + done, data.size() - done);
      if (wrote <= 0) return;
      done += static_cast<size_t>(wrote);
    }
  }
  bool Close() override {
    const bool ok = ::fsync(fd_) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_ = -1;
};

// FFmpeg's own muxer, fed the same Annex B packets on the caller's thread.
class FfmovSink final : public Sink {
 public:
  ~FfmovSink() override {
    if (context_ != nullptr) {
      avio_closep(&context_->pb);
      avformat_free_context(context_);
    }
  }
  bool Open(const std::string& path, const Clip& clip) override {
    path_ = path;
    if (avformat_alloc_output_context2(&context_, nullptr, "mov", path.c_str()) < 0) return false;
    AVStream* video = avformat_new_stream(context_, nullptr);
    video->time_base = kHost;
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = clip.width;
    video->codecpar->height = clip.height;
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), clip.sps.begin(), clip.sps.end());
    annexB.insert(annexB.end(), {0, 0, 0, 1});
    annexB.insert(annexB.end(), clip.pps.begin(), clip.pps.end());
    SetExtradata(video->codecpar, annexB);
    AVStream* audio = avformat_new_stream(context_, nullptr);
    audio->time_base = {1, clip.sampleRate};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = clip.sampleRate;
    av_channel_layout_default(&audio->codecpar->ch_layout, clip.channels);
    audio->codecpar->frame_size = 1024;
    SetExtradata(audio->codecpar, clip.audioConfig);
    if (avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(context_, nullptr) < 0) return false;
    audioTimeBase_ = context_->streams[1]->time_base;
    videoTimeBase_ = context_->streams[0]->time_base;
    packet_ = av_packet_alloc();
    return packet_ != nullptr;
  }
  void Write(const LoopedPacket& p) override {
    // The packet points at the caller's bytes: FFmpeg writes it before returning.
    packet_->data = const_cast<uint8_t*>(p.packet->data.data());
    packet_->size = static_cast<int>(p.packet->data.size());
    packet_->stream_index = p.video ? 0 : 1;
    const AVRational timeBase = p.video ? videoTimeBase_ : audioTimeBase_;
    packet_->pts = av_rescale_q(p.pts, kHost, timeBase);
    packet_->dts = av_rescale_q(p.dts, kHost, timeBase);
    packet_->duration = av_rescale_q(p.packet->duration, kHost, timeBase);
    packet_->flags = p.packet->key || !p.video ? AV_PKT_FLAG_KEY : 0;
    av_write_frame(context_, packet_);
  }
  bool Close() override {
    const bool ok = av_write_trailer(context_) == 0 && avio_closep(&context_->pb) == 0;
    avformat_free_context(context_);
    context_ = nullptr;
    av_packet_free(&packet_);
    return ok && SyncPath(path_);
  }

 private:
  static void SetExtradata(AVCodecParameters* parameters, const std::vector<uint8_t>& bytes) {
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters->extradata, bytes.data(), bytes.size());
    parameters->extradata_size = static_cast<int>(bytes.size());
  }

  std::string path_;
  AVFormatContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVRational videoTimeBase_{}, audioTimeBase_{};
};

// capmux through the public header, as a capture host uses it; with
// flushes, or (noFlush) with none before Close.
class CapmuxSink final : public Sink {
 public:
  CapmuxSink(bool noFlush, bool noChecksum) {
    skipFlushesBeforeClose.store(noFlush);
    // Each run has a process of its own.
    SetRecordChecksumsForBenchmark(!noChecksum);
    QV_SetLogCallback(&CapmuxSink::OnLog, this);
  }
  ~CapmuxSink() override {
    for (ICaptureESStream* stream : streams_) stream->Release();
    if (muxer_ != nullptr) muxer_->Release();
    QV_SetLogCallback(nullptr, nullptr);
  }
  bool Open(const std::string& path, const Clip& clip) override {
    // The module linked in, reached through its two entry points as the tests reach it.
    const testing::Module module(&DllGetClassObject, &CaptureFixMP4File);
    muxer_ = module.CreateMuxer(CaptureFourCC("CMP4"), std::wstring(path.begin(), path.end()));
    if (muxer_ == nullptr) return false;

    CaptureStreamDesc video{};
    video.kind = kCaptureStreamVideo;
    video.fourcc = CaptureFourCC("C264");
    video.width = static_cast<uint32_t>(clip.width);
    video.height = static_cast<uint32_t>(clip.height);
    video.frameRate = clip.fps;
    const CaptureCodecConfig videoConfig = CaptureH264Config(clip.sps, clip.pps);
    CaptureStreamDesc audio{};
    audio.kind = kCaptureStreamAudio;
    audio.audioFourcc = CaptureFourCC("AAC ");
    audio.sampleRate = static_cast<uint32_t>(clip.sampleRate);
    audio.channels = static_cast<uint32_t>(clip.channels);
    const CaptureCodecConfig audioConfig = CaptureDecoderConfig(clip.audioConfig);
    streams_.resize(2);
    if (muxer_->AddStream(&video, &videoConfig, &streams_[0]) != S_OK) return false;
    if (muxer_->AddStream(&audio, &audioConfig, &streams_[1]) != S_OK) return false;
    phase.store(kOpening);
    const bool opened = muxer_->Open() == S_OK;
    phase.store(kRecording);
    return opened;
  }
  void Write(const LoopedPacket& p) override {
    CapturePacket packet;
    packet.pts = p.pts;
    packet.dts = p.dts;
    packet.duration = p.packet->duration;
    if (p.video) {
      packet.kind = kCaptureStreamVideo;
      packet.data = p.packet->data.data();
      packet.size = static_cast<int32_t>(p.packet->data.size());
      packet.flags = p.packet->key ? kCapturePacketKeyFrame : 0;
    } else {
      packet.kind = kCaptureStreamAudio;
      packet.audioData = p.packet->data.data();
      packet.audioSize = static_cast<int32_t>(p.packet->data.size());
    }
    streams_[p.video ? 0 : 1]->WritePacket(&packet, nullptr);
  }
  bool Close() override {
    for (ICaptureESStream* stream : streams_) stream->Release();
    streams_.clear();
    const bool ok = muxer_->Close() == S_OK;
    muxer_->Release();
    muxer_ = nullptr;
    return ok;
  }
  // capmux's writer starts the writeback of what it wrote as soon as its
  // queue runs empty (8 MiB or more since the last): after the last packet
  // of a burst, that is when it has caught up. Failing that, it has caught
  // up once it sleeps outside a write, a writeback start or a durability
  // point (then on its empty queue), twice in a row. What it holds then is
  // a part batch, waiting for the next point (up to a second later, when
  // the dump learns of the samples, so the dump is no trace of the writer
  // now). The wait beyond its last work is idling, returned as such.
  double WaitUntilWritten() override {
    const int64_t waitStart = NowNs();
    const int64_t deadline = waitStart + 60'000'000'000;
    int64_t now = waitStart;
    for (int asleep = 0; now < deadline && lastWritebackNs.load() < waitStart && asleep < 2;) {
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      now = NowNs();
      const bool idle = !pointOpen.load() && callsUnderWay.load() == 0 && now - lastWorkNs.load() > 1'000'000 &&
                        Sleeping(writerThread.load());
      asleep = idle ? asleep + 1 : 0;
    }
    return static_cast<double>(now - std::max(waitStart, lastWorkNs.load())) / 1e9;
  }
  // The writer, caught up, hands its last part batch to the flusher at its
  // next point, within a second (kDurabilityInterval) of its last; the
  // flusher's round then puts the records on disk. A point begun after the
  // catch-up need not be that one (an earlier hand-over may wait for a
  // round), so the wait ends only once no point has begun for longer than
  // the interval and none is under way: nothing is left to hand over.
  void WaitUntilDurable() override {
    const int64_t since = NowNs();
    for (int64_t now = since; now - since < 30'000'000'000; now = NowNs()) {
      if (!pointOpen.load() && now - std::max(since, pointStartNs.load()) > 1'500'000'000) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  double closeBeforeSyncMs() const override {
    const int64_t fsyncNs = firstFsyncNs.load();
    if (fsyncNs == 0) return -1;
    return static_cast<double>(fsyncNs - closeBeginNs_ - closeFlushNs.load()) / 1e6;
  }
  FlushFigures flushes() const override {
    FlushFigures figures;
    figures.openMs = static_cast<double>(openFlushNs.load()) / 1e6;
    figures.closeMs = static_cast<double>(closeFlushNs.load()) / 1e6;
    figures.pointCpuMs = static_cast<double>(pointCpuNs.load()) / 1e6;
    figures.closeCpuMs = static_cast<double>(closeFlushCpuNs.load()) / 1e6;
    figures.writebackCpuMs = static_cast<double>(writebackCpuNs.load()) / 1e6;
    std::vector<double> spans;
    {
      const std::lock_guard<std::mutex> lock(pointMutex);
      spans = pointMs;
    }
    figures.points = static_cast<uint32_t>(spans.size());
    if (spans.empty()) return figures;
    std::sort(spans.begin(), spans.end());
    figures.pointMedianMs = spans[spans.size() / 2];
    figures.pointP90Ms = spans[std::min(spans.size() - 1, spans.size() * 9 / 10)];
    figures.pointMaxMs = spans.back();
    figures.pointTotalMs = 0;
    for (const double ms : spans) figures.pointTotalMs += ms;
    return figures;
  }

 private:
  // Close logs "Begin" first; its first fsync is that of the finished output,
  // after the mdat patch. Before it come the fdatasyncs of the writer's last
  // durability point and of the output before the patch.
  static void OnLog(void* user, const wchar_t* message) {
    auto* self = static_cast<CapmuxSink*>(user);
    if (std::wcscmp(message, L"[CMP4CaptureMuxer::Close]Begin") == 0) {
      self->closeBeginNs_ = NowNs();
      firstFsyncNs.store(0);
      closeFlushNs.store(0);
      phase.store(kClosing);
    }
  }

  ICaptureMultiplexer* muxer_ = nullptr;
  std::vector<ICaptureESStream*> streams_;
  int64_t closeBeginNs_ = 0;
};

}  // namespace

const char* SinkName(SinkKind kind) {
  switch (kind) {
    case SinkKind::kRaw: return "raw";
    case SinkKind::kFfmov: return "ffmov";
    case SinkKind::kCapmux: return "capmux";
    case SinkKind::kCapmuxNoFlush: return "capmux-noflush";
    case SinkKind::kCapmuxNoChecksum: return "capmux-nochecksum";
  }
  return "?";
}

std::unique_ptr<Sink> MakeSink(SinkKind kind) {
  switch (kind) {
    case SinkKind::kRaw: return std::make_unique<RawSink>();
    case SinkKind::kFfmov: return std::make_unique<FfmovSink>();
    case SinkKind::kCapmux: return std::make_unique<CapmuxSink>(false, false);
    case SinkKind::kCapmuxNoFlush: return std::make_unique<CapmuxSink>(true, false);
    case SinkKind::kCapmuxNoChecksum: return std::make_unique<CapmuxSink>(false, true);
  }
  return nullptr;
}

void FlushDurabilityPointsEvery(uint64_t bytes) { flushEveryBytes = bytes; }

bool SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace capmux::bench
