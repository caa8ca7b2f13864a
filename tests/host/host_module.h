// The host's side of the binary contract: loads the module as a host does
// (libcapmux.so with dlopen, capmux.dll with LoadLibraryW) and records
// through the public header only, as a capture application does.
#ifndef CAPMUX_TESTS_HOST_HOST_MODULE_H_
#define CAPMUX_TESTS_HOST_HOST_MODULE_H_

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "capture/capmux.h"
#include "test_media.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace capmux::testing {

// DllGetClassObject in its pointer form, as a C host calls it. On Windows the
// system declares references, which are pointers underneath; the pointer form
// lets the tests pass the null class and interface a careless host may pass.
#if defined(_WIN32)
using ClassObjectEntry = HRESULT(STDAPICALLTYPE*)(const GUID*, const GUID*, void**);
#else
using ClassObjectEntry = DllGetClassObjectFn;
#endif

class Module {
 public:
#ifdef CAPMUX_LIBRARY_PATH
  // The module loaded as a host loads it.
  Module() : handle_(Load()) {
    if (handle_ != nullptr) {
      getClassObject_ = reinterpret_cast<ClassObjectEntry>(Symbol("DllGetClassObject"));
      fixFile_ = reinterpret_cast<CaptureFixMP4FileFn>(Symbol("CaptureFixMP4File"));
    }
  }
#endif
  // The module linked into the test itself: the same entry points, reached
  // without loading (a child process can then use the file layer's test seam).
  Module(DllGetClassObjectFn getClassObject, CaptureFixMP4FileFn fixFile)
      : handle_(nullptr),
        // Through void*: the reference and pointer forms are one function to the ABI, two types to C++.
        getClassObject_(reinterpret_cast<ClassObjectEntry>(reinterpret_cast<void*>(getClassObject))),
        fixFile_(fixFile) {}
  ~Module() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return getClassObject_ != nullptr && fixFile_ != nullptr; }
  void FixFile(const std::wstring& path) const { fixFile_(path.c_str()); }

  // An exported symbol of the loaded module, or null.
  void* Symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }
  // Why loading failed, for a test's message.
  static std::string LoadError() {
#if defined(_WIN32)
    return "LoadLibraryW failed with error " + std::to_string(GetLastError());
#else
    const char* error = dlerror();
    return error != nullptr ? error : "";
#endif
  }

  HRESULT GetClassObject(const GUID* clsid, const GUID* iid, void** out) const {
    return getClassObject_(clsid, iid, out);
  }

  ILocalFileMuxerMgr* CreateManager() const {
    IClassFactory* factory = nullptr;
    if (GetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
      return nullptr;
    }
    ILocalFileMuxerMgr* manager = nullptr;
    factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
    factory->Release();
    return manager;
  }

  // A muxer for type and path, as the host gets it from the manager.
  ICaptureMultiplexer* CreateMuxer(uint32_t type, const std::wstring& path) const {
    ILocalFileMuxerMgr* manager = CreateManager();
    if (manager == nullptr) return nullptr;
    manager->SetOutput(type, path.c_str());
    ICaptureMultiplexer* muxer = nullptr;
    manager->CreateMuxer(&muxer);
    manager->Release();
    return muxer;
  }

 private:
#ifdef CAPMUX_LIBRARY_PATH
  static void* Load() {
#if defined(_WIN32)
    // From the folder of the host's own program, as an application ships it,
    // never from the search path.
    std::wstring self(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return nullptr;
    self.resize(n);
    const std::string name = CAPMUX_LIBRARY_PATH;
    const std::wstring path = self.substr(0, self.find_last_of(L"\\/") + 1) + std::wstring(name.begin(), name.end());
    return LoadLibraryW(path.c_str());
#else
    return dlopen(CAPMUX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
#endif

  void* handle_;
  ClassObjectEntry getClassObject_ = nullptr;
  CaptureFixMP4FileFn fixFile_ = nullptr;
};

// One stream of a host recording: what AddStream gets and what WritePacket
// gets. Audio packets go in one frame each, without a frame-size list.
struct HostStream {
  CaptureStreamDesc desc{};
  CaptureCodecConfig config;
  bool hasConfig = false;
  std::vector<EncodedPacket> packets;
  bool video() const { return desc.kind == kCaptureStreamVideo; }
};

inline HostStream H264Stream(const EncodedVideo& video) {
  HostStream s;
  s.desc.kind = kCaptureStreamVideo;
  s.desc.fourcc = CaptureFourCC("C264");
  s.desc.width = static_cast<uint32_t>(video.width);
  s.desc.height = static_cast<uint32_t>(video.height);
  s.desc.frameRate = video.frameRate;
  s.desc.bitRate = 1000000;
  s.packets = video.packets;
  return s;
}

inline HostStream MjpegStream(const EncodedVideo& video) {
  HostStream s = H264Stream(video);
  s.desc.fourcc = CaptureFourCC("MJPG");
  return s;
}

// A video stream under the host FourCC of its codec: the software encoders'
// ("C264", "C265", "CAV1"), or "MJPG".
inline HostStream VideoStream(const EncodedVideo& video) {
  HostStream s = H264Stream(video);
  switch (video.codecId) {
    case AV_CODEC_ID_HEVC: s.desc.fourcc = CaptureFourCC("C265"); break;
    case AV_CODEC_ID_AV1: s.desc.fourcc = CaptureFourCC("CAV1"); break;
    case AV_CODEC_ID_MJPEG: s.desc.fourcc = CaptureFourCC("MJPG"); break;
    default: break;
  }
  return s;
}

inline HostStream AudioStream(const EncodedAudio& audio) {
  HostStream s;
  s.desc.kind = kCaptureStreamAudio;
  s.desc.audioFourcc = audio.codecId == AV_CODEC_ID_AAC    ? CaptureFourCC("AAC ")
                       : audio.codecId == AV_CODEC_ID_OPUS ? CaptureFourCC("OPUS")
                                                           : CaptureFourCC("S16L");
  s.desc.sampleRate = static_cast<uint32_t>(audio.sampleRate);
  s.desc.channels = static_cast<uint32_t>(audio.channels);
  s.desc.audioBitRate = 128000;
  s.packets = audio.packets;
  return s;
}

// An event stream ('keyb', 'mice' or 'mark') with one event of a few bytes
// at each of the given times.
inline HostStream EventStream(const char (&type)[5], const std::vector<int64_t>& times) {
  HostStream s;
  s.desc.kind = kCaptureStreamEvents;
  s.desc.fourcc = CaptureFourCC(type);
  for (int64_t t : times) {
    EncodedPacket p;
    p.data = {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8), 0x2A};
    p.pts = p.dts = t;
    s.packets.push_back(p);
  }
  return s;
}

// 16-bit stereo PCM at 48 kHz: `packets` packets of `frames` frames each,
// back to back (the same tone in every one), for recordings of gigabytes.
inline HostStream LongPcmStream(int packets, int frames) {
  HostStream pcm = AudioStream(MakePcmS16(48000, 2, frames, 1));
  const EncodedPacket first = pcm.packets.front();
  pcm.packets.clear();
  for (int i = 0; i < packets; ++i) {
    EncodedPacket p = first;
    p.pts = p.dts = av_rescale(i * int64_t{frames}, kHostTicksPerSecond, 48000);
    pcm.packets.push_back(std::move(p));
  }
  return pcm;
}

// Points the stream's configuration at bytes that must outlive AddStream.
inline void SetParameterSets(HostStream& s, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  s.config = CaptureH264Config(sps, pps);
  s.hasConfig = true;
}

inline void SetDecoderSpecificInfo(HostStream& s, const std::vector<uint8_t>& info) {
  s.config = CaptureDecoderConfig(info);
  s.hasConfig = true;
}

// (stream index, packet index) in the order a capture loop hands packets over:
// by dts, earlier streams first on ties.
inline std::vector<std::pair<size_t, size_t>> HostOrder(const std::vector<HostStream>& streams) {
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t s = 0; s < streams.size(); ++s) {
    for (size_t p = 0; p < streams[s].packets.size(); ++p) order.emplace_back(s, p);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return streams[a.first].packets[a.second].dts < streams[b.first].packets[b.second].dts;
  });
  return order;
}

inline HRESULT WriteHostPacket(ICaptureESStream* stream, const HostStream& s, const EncodedPacket& p) {
  CapturePacket packet;
  packet.kind = s.desc.kind;
  packet.pts = p.pts;
  packet.dts = p.dts;
  packet.duration = p.duration;
  if (s.video() || s.desc.kind == kCaptureStreamEvents) {
    packet.data = p.data.data();
    packet.size = static_cast<int32_t>(p.data.size());
    packet.flags = p.key ? kCapturePacketKeyFrame : 0;
  } else {
    packet.audioData = p.data.data();
    packet.audioSize = static_cast<int32_t>(p.data.size());
  }
  return stream->WritePacket(&packet, nullptr);
}

struct HostRecordingResult {
  HRESULT open = E_FAIL;
  HRESULT close = E_FAIL;
};

// Records the streams into path through a fresh muxer of the module and
// closes it (or only releases it when close is false).
inline HostRecordingResult RecordThroughModule(const Module& module, uint32_t type, const std::wstring& path,
                                               const std::vector<HostStream>& streams, bool close = true) {
  HostRecordingResult result;
  ICaptureMultiplexer* muxer = module.CreateMuxer(type, path);
  if (muxer == nullptr) return result;
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : streams) {
    ICaptureESStream* handle = nullptr;
    if (muxer->AddStream(&s.desc, s.hasConfig ? &s.config : nullptr, &handle) != S_OK) {
      for (ICaptureESStream* h : handles) h->Release();
      muxer->Release();
      return result;
    }
    handles.push_back(handle);
  }
  result.open = muxer->Open();
  if (result.open == S_OK) {
    for (const auto& [s, p] : HostOrder(streams)) WriteHostPacket(handles[s], streams[s], streams[s].packets[p]);
  }
  for (ICaptureESStream* h : handles) h->Release();
  if (close) result.close = muxer->Close();
  muxer->Release();
  return result;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_HOST_HOST_MODULE_H_
