// libFuzzer target: a whole recording through the public interfaces, with
// packets of random kinds, sizes, time stamps and frame-size lists that stay
// within the buffers they describe (as the interface requires of a host).
//
// Input: one byte picks the output type ('CMP4', 'SMP4' or 'WAV '), then
// packets: kind, stream, flags, then pts, dts and duration (8 bytes each),
// a frame count (0: no list), then the payload size and the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "capture/capmux.h"
#include "qvlog/qvlog.h"

namespace {

std::string scratch;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  template <typename T>
  T Take() {
    T value{};
    const size_t n = std::min(sizeof value, size_ - at_);
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // Up to `wanted` bytes of what is left.
  std::vector<uint8_t> Bytes(size_t wanted) {
    const size_t n = std::min(wanted, size_ - at_);
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

ICaptureMultiplexer* MakeMuxer(uint32_t type, const std::wstring& path) {
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
    std::abort();
  }
  ILocalFileMuxerMgr* manager = nullptr;
  factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
  factory->Release();
  manager->SetOutput(type, path.c_str());
  ICaptureMultiplexer* muxer = nullptr;
  manager->CreateMuxer(&muxer);
  manager->Release();
  return muxer;
}

CaptureStreamDesc Desc(uint32_t kind, const char (&fourcc)[5]) {
  CaptureStreamDesc desc{};
  desc.kind = kind;
  if (kind == kCaptureStreamAudio) {
    desc.audioFourcc = CaptureFourCC(fourcc);
    desc.sampleRate = 48000;
    desc.channels = 2;
  } else {
    desc.fourcc = CaptureFourCC(fourcc);
    desc.width = 64;
    desc.height = 64;
    desc.frameRate = 30;
  }
  return desc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  av_log_set_level(AV_LOG_QUIET);
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/capmux-fuzz-XXXXXX" : "/tmp/capmux-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const uint32_t kTypes[] = {CaptureFourCC("CMP4"), CaptureFourCC("SMP4"), CaptureFourCC("WAV ")};
  const uint32_t type = kTypes[in.Take<uint8_t>() % 3];
  const std::string path = scratch + "/rec.mp4";
  const std::wstring widePath(path.begin(), path.end());
  ICaptureMultiplexer* muxer = MakeMuxer(type, widePath);

  std::vector<CaptureStreamDesc> descs;
  if (type == CaptureFourCC("WAV ")) {
    descs = {Desc(kCaptureStreamAudio, "S16L")};
  } else {
    // HEVC and AV1 without a configuration: their records come from the
    // first key frame, or there are none.
    descs = {Desc(kCaptureStreamVideo, "C264"), Desc(kCaptureStreamAudio, "AAC "), Desc(kCaptureStreamEvents, "keyb"),
             Desc(kCaptureStreamVideo, "MJPG"), Desc(kCaptureStreamAudio, "S16L"), Desc(kCaptureStreamVideo, "C265"),
             Desc(kCaptureStreamVideo, "CAV1"), Desc(kCaptureStreamAudio, "OPUS")};
  }
  std::vector<ICaptureESStream*> streams;
  for (const CaptureStreamDesc& desc : descs) {
    ICaptureESStream* stream = nullptr;
    if (muxer->AddStream(&desc, nullptr, &stream) == S_OK) streams.push_back(stream);
  }
  muxer->Open();

  while (!in.empty() && !streams.empty()) {
    CapturePacket packet;
    packet.kind = in.Take<uint8_t>() % 5;
    ICaptureESStream* stream = streams[in.Take<uint8_t>() % streams.size()];
    packet.flags = in.Take<uint8_t>();
    packet.pts = in.Take<int64_t>();
    packet.dts = in.Take<int64_t>();
    packet.duration = in.Take<int64_t>();
    const uint8_t frameCount = in.Take<uint8_t>() % 6;
    const int32_t declared = in.Take<int32_t>();
    const std::vector<uint8_t> payload = in.Bytes(declared < 0 ? 0 : static_cast<size_t>(declared) % 4096);
    // Negative sizes pass through as they came; positive ones stay inside the payload.
    const int32_t size = declared < 0 ? declared : static_cast<int32_t>(payload.size());
    packet.data = payload.data();
    packet.size = size;
    std::vector<uint32_t> list;
    if (packet.kind == kCaptureStreamAudio) {
      packet.audioData = payload.data();
      packet.audioSize = size;
      if (frameCount > 0) {
        list.push_back(frameCount);
        size_t left = payload.size();
        for (uint8_t i = 0; i < frameCount; ++i) {
          const int32_t wanted = in.Take<int32_t>();
          const uint32_t frame = wanted < 0 ? static_cast<uint32_t>(wanted) : static_cast<uint32_t>(wanted) % (left + 1);
          if (wanted >= 0) left -= frame;
          list.push_back(frame);
        }
      }
    }
    stream->WritePacket(&packet, list.empty() ? nullptr : list.data());
  }
  for (ICaptureESStream* stream : streams) stream->Release();
  muxer->Close();
  muxer->Release();
  for (const std::string& file : {path, path + ".midx", scratch + "/rec.exf"}) unlink(file.c_str());
  return 0;
}
