// Bad input through the public interfaces, one case per row: every refusal
// the interfaces list, null pointers, negative sizes, unknown kinds, too many
// streams, paths that are too long or not text, and calls in the wrong
// order. No case may crash; each gives its described or a clear result, and
// under LeakSanitizer no correct calling order leaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "host/host_module.h"
#include "temp_dir.h"

namespace capmux::testing {
namespace {

// An identifier that no interface of the module answers to, used by the QueryInterface case that
// expects E_NOINTERFACE.
constexpr GUID kOtherClsid = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// One per case: a fresh temporary directory and the path muxers are created on, which a case may
// overwrite. dir is declared before path so that path's initializer can use it.
struct Env {
  explicit Env(const Module& loaded) : module(loaded) {}
  // A reference only, so the Module must outlive the Env.
  const Module& module;
  TempDir dir;
  std::wstring path = dir.wpath("take.mp4");
};

// A 64 x 64 C264 video description, with every other field zero.
CaptureStreamDesc Video() {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamVideo;
  desc.fourcc = CaptureFourCC("C264");
  desc.width = 64;
  desc.height = 64;
  return desc;
}

// An S16L audio description; a zero rate or zero channels drive the AddStream refusal cases.
CaptureStreamDesc Audio(uint32_t rate = 48000, uint32_t channels = 2) {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamAudio;
  desc.audioFourcc = CaptureFourCC("S16L");
  desc.sampleRate = rate;
  desc.channels = channels;
  return desc;
}

// Runs body on a fresh muxer of type for env's path, then lets it go the
// way a host would (streams first, Close, Release) unless body released it.
HRESULT WithMuxer(Env& env, uint32_t type, const std::function<HRESULT(ICaptureMultiplexer*)>& body) {
  ICaptureMultiplexer* muxer = env.module.CreateMuxer(type, env.path);
  // If the module gives no muxer, body never runs and the case reports E_FAIL.
  if (muxer == nullptr) return E_FAIL;
  const HRESULT result = body(muxer);
  // Close and Release run whatever body returned, so every case still ends with the muxer let go.
  muxer->Close();
  muxer->Release();
  return result;
}

// Like WithMuxer, with one stream added first. If AddStream does not return S_OK, body is skipped
// and the result is E_FAIL. The stream is released inside WithMuxer's body, before the muxer is
// closed.
HRESULT WithStream(Env& env, uint32_t type, const CaptureStreamDesc& desc,
                   const std::function<HRESULT(ICaptureMultiplexer*, ICaptureESStream*)>& body) {
  return WithMuxer(env, type, [&](ICaptureMultiplexer* muxer) {
    ICaptureESStream* stream = nullptr;
    if (muxer->AddStream(&desc, nullptr, &stream) != S_OK) return E_FAIL;
    const HRESULT result = body(muxer, stream);
    stream->Release();
    return result;
  });
}

// Audio payloads go in audioData and audioSize and every other kind in data and size, so the same
// call can feed any kind, known or not.
HRESULT Packet(ICaptureESStream* stream, uint32_t kind, const uint8_t* data, int32_t size,
               const uint32_t* list = nullptr) {
  CapturePacket packet;
  packet.kind = kind;
  if (kind == kCaptureStreamAudio) {
    packet.audioData = data;
    packet.audioSize = size;
  } else {
    packet.data = data;
    packet.size = size;
  }
  return stream->WritePacket(&packet, list);
}

// Not a result of the module (E_UNEXPECTED's value): a case reached a file it
// must not, or its results disagree.
constexpr HRESULT kOtherFileReached = static_cast<HRESULT>(0x8000FFFFu);

// Values a wide path may hold that are not text: lone surrogates, and where
// wchar_t is UTF-32, beyond U+10FFFF and a negative wchar_t.
#if WCHAR_MAX > 0xFFFF
const wchar_t kNotText[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                            static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
#else
// Where wchar_t is 16 bits, only the two lone surrogates can be tried.
const wchar_t kNotText[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF)};
#endif

// dir.path("") names the directory itself.
bool DirectoryEmpty(const TempDir& dir) { return std::filesystem::is_empty(PathFromUtf8(dir.path(""))); }

// Opens a muxer of `type` on a path holding each value that is not text in
// turn: Open's result when it is the same for all and no file appeared under
// any name, else kOtherFileReached.
HRESULT OpenPathsThatAreNotText(Env& env, uint32_t type, const CaptureStreamDesc& desc) {
  // Unset until the first open. value_or(hr) makes that first comparison always match, so the
  // first result becomes the one every later result must equal.
  std::optional<HRESULT> common;
  for (const wchar_t value : kNotText) {
    // Each value sits in the middle of the name, between "bad" and ".out".
    env.path = env.dir.wpath("bad") + value + L".out";
    const HRESULT hr = WithStream(env, type, desc, [](ICaptureMultiplexer* m, ICaptureESStream*) { return m->Open(); });
    // The directory is checked after every value, so a file left by any one of them fails the
    // case.
    if (common.value_or(hr) != hr || !DirectoryEmpty(env.dir)) return kOtherFileReached;
    common = hr;
  }
  return *common;
}

// A name for failure messages, the code to run on a fresh Env, and the HRESULT it must return.
struct Case {
  const char* name;
  std::function<HRESULT(Env&)> run;
  HRESULT expected;
};

// Sixteen bytes used as the payload wherever a case needs data.
const uint8_t kBytes[16] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint32_t kCmp4 = CaptureFourCC("CMP4"), kWav = CaptureFourCC("WAV ");

std::vector<Case> Cases() {
  return {
      {"DllGetClassObject: null class", [](Env& env) {
         void* out = nullptr;
         // A null class id is answered as an unknown class.
         return env.module.GetClassObject(nullptr, &IID_IClassFactory, &out);
       }, CLASS_E_CLASSNOTAVAILABLE},
      {"DllGetClassObject: null IID", [](Env& env) {
         void* out = nullptr;
         // A null IID gives E_NOINTERFACE rather than E_POINTER.
         return env.module.GetClassObject(&CLSID_CaptureMuxerMgr, nullptr, &out);
       }, E_NOINTERFACE},
      {"DllGetClassObject: null out pointer", [](Env& env) {
         return env.module.GetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, nullptr);
       }, E_POINTER},
      {"CreateInstance: null out pointer", [](Env& env) {
         IClassFactory* factory = nullptr;
         // The factory's own result is not checked; CreateInstance must refuse the null out
         // pointer.
         env.module.GetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
         const HRESULT hr = factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, nullptr);
         factory->Release();
         return hr;
       }, E_POINTER},
      {"manager: null muxer out pointer", [](Env& env) {
         ILocalFileMuxerMgr* manager = env.module.CreateManager();
         const HRESULT hr = manager->CreateMuxer(nullptr);
         manager->Release();
         return hr;
       }, E_POINTER},
      {"manager: a path too long for its buffer", [](Env& env) {
         ILocalFileMuxerMgr* manager = env.module.CreateManager();
         // 2000 characters exceed the manager's buffer, so SetOutput refuses the path.
         const std::wstring path(2000, L'a');
         const HRESULT hr = manager->SetOutput(kCmp4, path.c_str());
         manager->Release();
         return hr;
       }, E_FAIL},
      {"manager: a null path gives a muxer that cannot open", [](Env& env) {
         ILocalFileMuxerMgr* manager = env.module.CreateManager();
         // SetOutput's result is ignored here. The muxer is still created, and only Open reports
         // the missing path, as E_ACCESSDENIED.
         manager->SetOutput(kCmp4, nullptr);
         ICaptureMultiplexer* muxer = nullptr;
         manager->CreateMuxer(&muxer);
         manager->Release();
         const HRESULT hr = muxer->Open();
         muxer->Release();
         return hr;
       }, E_ACCESSDENIED},
      {"MP4 muxer: paths that are not text open no file", [](Env& env) {
         // The MP4 muxer answers E_ACCESSDENIED while the WAV muxer below gives E_FAIL; either way
         // no file may appear.
         return OpenPathsThatAreNotText(env, kCmp4, Video());
       }, E_ACCESSDENIED},
      {"WAV muxer: paths that are not text open no file", [](Env& env) {
         return OpenPathsThatAreNotText(env, kWav, Audio());
       }, E_FAIL},
      {"repair: paths that are not text name no recording", [](Env& env) {
         // A recording cut off beside them, which a lossy conversion could reach.
         env.path = env.dir.wpath("take.mp4");
         // One packet is written, then the muxer is released without Close, so take.mp4.midx is
         // left behind for a repair to find.
         ICaptureMultiplexer* muxer = env.module.CreateMuxer(kCmp4, env.path);
         const CaptureStreamDesc desc = Video();
         ICaptureESStream* stream = nullptr;
         muxer->AddStream(&desc, nullptr, &stream);
         muxer->Open();
         Packet(stream, kCaptureStreamVideo, kBytes, 16);
         stream->Release();
         muxer->Release();
         // The dump is read before the repair calls, so any later change to it shows.
         const std::vector<uint8_t> dump = ReadFileBytes(env.dir.path("take.mp4.midx"));
         // Each name differs from take.mp4 only by a value that is not text, and FixFile's results
         // are not checked.
         for (const wchar_t value : kNotText) env.module.FixFile(env.dir.wpath("take") + value + L".mp4");
         // The dump must exist and be byte for byte as before.
         return !dump.empty() && ReadFileBytes(env.dir.path("take.mp4.midx")) == dump ? S_OK : kOtherFileReached;
       }, S_OK},
      {"MP4 muxer: a path too long for the dump's name", [](Env& env) {
         // Open refuses this name with E_ACCESSDENIED, as it is too long for the dump kept beside
         // the recording.
         env.path = env.dir.wpath("") + std::wstring(1000, L'a') + L".mp4";
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* muxer) { return muxer->Open(); });
       }, E_ACCESSDENIED},
      {"AddStream: null description", [](Env& env) {
         // With both pointers null the answer is E_FAIL, not E_POINTER; the same holds for the
         // refused descriptions below.
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) { return m->AddStream(nullptr, nullptr, nullptr); });
       }, E_FAIL},
      {"AddStream: kind 1", [](Env& env) {
         CaptureStreamDesc desc = Video();
         desc.kind = 1;
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) { return m->AddStream(&desc, nullptr, nullptr); });
       }, E_FAIL},
      {"AddStream: an unknown event type", [](Env& env) {
         CaptureStreamDesc desc{};
         // All other fields are zero, kind included.
         desc.fourcc = CaptureFourCC("abcd");
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) { return m->AddStream(&desc, nullptr, nullptr); });
       }, E_FAIL},
      {"AddStream: audio without a sample rate", [](Env& env) {
         const CaptureStreamDesc desc = Audio(0, 2);
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) { return m->AddStream(&desc, nullptr, nullptr); });
       }, E_FAIL},
      {"AddStream: audio without channels", [](Env& env) {
         const CaptureStreamDesc desc = Audio(48000, 0);
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) { return m->AddStream(&desc, nullptr, nullptr); });
       }, E_FAIL},
      {"AddStream: a 257th stream", [](Env& env) {
         const CaptureStreamDesc desc = Video();
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) {
           // The first 256 results are not checked, only the 257th.
           for (int i = 0; i < 256; ++i) m->AddStream(&desc, nullptr, nullptr);
           return m->AddStream(&desc, nullptr, nullptr);
         });
       }, E_FAIL},
      {"WAV: AddStream without an out pointer", [](Env& env) {
         const CaptureStreamDesc desc = Audio();
         // A valid description with no out pointer gives E_POINTER, unlike the refused ones above.
         return WithMuxer(env, kWav, [&](ICaptureMultiplexer* m) { return m->AddStream(&desc, nullptr, nullptr); });
       }, E_POINTER},
      {"WAV: a 257th stream", [](Env& env) {
         CaptureStreamDesc desc{};
         desc.fourcc = CaptureFourCC("mark");
         return WithMuxer(env, kWav, [&](ICaptureMultiplexer* m) {
           // The handle of each of the 256 "mark" streams is kept and released before the muxer
           // goes.
           std::vector<ICaptureESStream*> streams(256);
           for (auto& s : streams) m->AddStream(&desc, nullptr, &s);
           ICaptureESStream* extra = nullptr;
           const HRESULT hr = m->AddStream(&desc, nullptr, &extra);
           for (auto* s : streams) s->Release();
           return hr;
         });
       }, E_FAIL},
      {"GetOutputType: null", [](Env& env) {
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) { return m->GetOutputType(nullptr); });
       }, E_POINTER},
      {"QueryInterface: null out pointer", [](Env& env) {
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) { return m->QueryInterface(IID_IUnknown, nullptr); });
       }, E_POINTER},
      {"QueryInterface: another IID", [](Env& env) {
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) {
           void* out = nullptr;
           return m->QueryInterface(kOtherClsid, &out);
         });
       }, E_NOINTERFACE},
      {"SetCodecConfig: null", [](Env& env) {
         // SetCodecConfig answers a null config with E_FAIL, while GetCodecConfig answers a null
         // out pointer with E_POINTER.
         return WithStream(env, kCmp4, Video(), [](auto*, ICaptureESStream* s) { return s->SetCodecConfig(nullptr); });
       }, E_FAIL},
      {"GetCodecConfig: null", [](Env& env) {
         return WithStream(env, kCmp4, Video(), [](auto*, ICaptureESStream* s) { return s->GetCodecConfig(nullptr); });
       }, E_POINTER},
      {"SetProperty: id 1", [](Env& env) {
         return WithStream(env, kCmp4, Video(), [](auto*, ICaptureESStream* s) {
           IESStreamPropertySetting* property = nullptr;
           s->QueryInterface(IID_IESStreamPropertySetting, reinterpret_cast<void**>(&property));
           const uint32_t value = 1;
           // Only id 0 is accepted; 1 is refused.
           const HRESULT hr = property->SetProperty(1, &value);
           property->Release();
           return hr;
         });
       }, E_FAIL},
      {"SetProperty: null value", [](Env& env) {
         return WithStream(env, kCmp4, Video(), [](auto*, ICaptureESStream* s) {
           IESStreamPropertySetting* property = nullptr;
           s->QueryInterface(IID_IESStreamPropertySetting, reinterpret_cast<void**>(&property));
           // The id is valid but the value pointer is null.
           const HRESULT hr = property->SetProperty(0, nullptr);
           property->Release();
           return hr;
         });
       }, E_FAIL},
      {"SetMetaData: null key and value", [](Env& env) {
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) {
           ICaptureMultiplexerMetaSetting* meta = nullptr;
           m->QueryInterface(IID_ICaptureMultiplexerMetaSetting, reinterpret_cast<void**>(&meta));
           // A null key and value are accepted with S_OK.
           const HRESULT hr = meta->SetMetaData(nullptr, nullptr);
           meta->Release();
           return hr;
         });
       }, S_OK},
      {"WritePacket: null packet, negative size, missing payload, unknown kind", [](Env& env) {
         for (uint32_t type : {kCmp4, CaptureFourCC("SMP4"), kWav}) {
           const CaptureStreamDesc desc = type == kWav ? Audio() : Video();
           const HRESULT hr = WithStream(env, type, desc, [](ICaptureMultiplexer* m, ICaptureESStream* s) {
             m->Open();
             // Results are OR-ed, and S_OK is 0, so all stays S_OK only if every call returns
             // S_OK; any other code, S_FALSE included, sets bits.
             HRESULT all = s->WritePacket(nullptr, nullptr);
             // Kinds 0 to 3 and the unknown 7, each with a negative size, a null payload of size
             // 16, a frame list counting 0 entries, and a list of two whose first size is
             // 0xFFFFFFFF.
             for (uint32_t kind : {0u, 1u, 2u, 3u, 7u}) {
               all |= Packet(s, kind, kBytes, -5);
               all |= Packet(s, kind, nullptr, 16);
               const uint32_t empty[] = {0};
               all |= Packet(s, kind, kBytes, 16, empty);
               const uint32_t negative[] = {2, 0xFFFFFFFF, 8};
               all |= Packet(s, kind, kBytes, 16, negative);
             }
             return all;
           });
           // The first output type that does not end with S_OK stops the loop with its result.
           if (hr != S_OK) return hr;
         }
         return S_OK;
       }, S_OK},
      {"WritePacket before Open: written once the recording runs", [](Env& env) {
         return WithStream(env, kCmp4, Video(), [](ICaptureMultiplexer* m, ICaptureESStream* s) {
           // The packet is taken before Open, and Open must still succeed.
           Packet(s, kCaptureStreamVideo, kBytes, 16);
           return m->Open();
         });
       }, S_OK},
      {"Open twice", [](Env& env) {
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) {
           // The first Open has no streams and its result is ignored; the second must give E_FAIL.
           m->Open();
           return m->Open();
         });
       }, E_FAIL},
      {"WAV: Open twice", [](Env& env) {
         return WithStream(env, kWav, Audio(), [](ICaptureMultiplexer* m, ICaptureESStream*) {
           m->Open();
           return m->Open();
         });
       }, E_FAIL},
      {"Close before Open, and twice", [](Env& env) {
         // OR-ed as in the WritePacket case, so both calls must give S_OK; WithMuxer then closes a
         // third time.
         return WithMuxer(env, kCmp4, [](ICaptureMultiplexer* m) { return m->Close() | m->Close(); });
       }, S_OK},
      {"AddStream after Open", [](Env& env) {
         const CaptureStreamDesc desc = Video();
         return WithMuxer(env, kCmp4, [&](ICaptureMultiplexer* m) {
           // Open's result is ignored; any AddStream after it is refused.
           m->Open();
           return m->AddStream(&desc, nullptr, nullptr);
         });
       }, E_FAIL},
      {"Release before Close, with a stream still held", [](Env& env) {
         for (uint32_t type : {kCmp4, CaptureFourCC("SMP4"), kWav}) {
           // Not through WithMuxer: the muxer is released while open and never closed.
           ICaptureMultiplexer* muxer = env.module.CreateMuxer(type, env.path);
           const CaptureStreamDesc desc = type == kWav ? Audio() : Video();
           ICaptureESStream* stream = nullptr;
           muxer->AddStream(&desc, nullptr, &stream);
           muxer->Open();
           Packet(stream, desc.kind, kBytes, 16);
           muxer->Release();
           // The stream outlives its muxer: its packets are dropped.
           Packet(stream, desc.kind, kBytes, 16);
           // The stream must hold its last reference, so its Release must return 0.
           if (stream->Release() != 0) return E_FAIL;
         }
         return S_OK;
       }, S_OK},
  };
}

TEST(BadInputTest, EveryCaseEndsCleanly) {
  // One module load is shared by every case, and each case gets its own Env and directory.
  const Module module;
  ASSERT_TRUE(module.loaded());
  for (const Case& c : Cases()) {
    Env env(module);
    // The case name marks which row failed.
    EXPECT_EQ(c.run(env), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace capmux::testing
