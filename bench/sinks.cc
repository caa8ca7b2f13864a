#include "sinks.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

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

// When the first fsync after Close began was called (0: none yet), for
// capmux's "Close before its final fsync". Set by the fsync below.
std::atomic<bool> watchFsync{false};
std::atomic<int64_t> firstFsyncNs{0};

}  // namespace
}  // namespace capmux::bench

// The benchmark's own fsync, which the libraries' calls reach before libc's
// (an executable's symbols come first): it notes the time, then syncs.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using capmux::bench::firstFsyncNs;
  if (capmux::bench::watchFsync.load() && firstFsyncNs.load() == 0) {
    firstFsyncNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           capmux::bench::Clock::now().time_since_epoch()).count());
  }
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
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

// capmux through the public header, as a capture host uses it.
class CapmuxSink final : public Sink {
 public:
  CapmuxSink() { QV_SetLogCallback(&CapmuxSink::OnLog, this); }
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
    return muxer_->Open() == S_OK;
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
  double closeBeforeSyncMs() const override {
    const int64_t fsyncNs = firstFsyncNs.load();
    if (fsyncNs == 0) return -1;
    return static_cast<double>(fsyncNs - closeBegin_.time_since_epoch().count()) / 1e6;
  }

 private:
  // Close logs "Begin" first; its first fsync is that of the finished output.
  static void OnLog(void* user, const wchar_t* message) {
    auto* self = static_cast<CapmuxSink*>(user);
    if (std::wcscmp(message, L"[CMP4CaptureMuxer::Close]Begin") == 0) {
      self->closeBegin_ = Clock::now();
      firstFsyncNs.store(0);
      watchFsync.store(true);
    }
  }

  ICaptureMultiplexer* muxer_ = nullptr;
  std::vector<ICaptureESStream*> streams_;
  std::chrono::time_point<Clock, std::chrono::nanoseconds> closeBegin_{};
};

}  // namespace

const char* SinkName(SinkKind kind) {
  switch (kind) {
    case SinkKind::kRaw: return "raw";
    case SinkKind::kFfmov: return "ffmov";
    case SinkKind::kCapmux: return "capmux";
  }
  return "?";
}

std::unique_ptr<Sink> MakeSink(SinkKind kind) {
  switch (kind) {
    case SinkKind::kRaw: return std::make_unique<RawSink>();
    case SinkKind::kFfmov: return std::make_unique<FfmovSink>();
    case SinkKind::kCapmux: return std::make_unique<CapmuxSink>();
  }
  return nullptr;
}

bool SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace capmux::bench
