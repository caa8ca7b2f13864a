// capmux: the recording back end of a desktop screen-capture application.
//
// This is the one header a host needs. It declares the binary contract of
// libcapmux.so: the COM-style interfaces (abstract classes whose vtables are
// the interface vtables), their identifiers, the three records that cross the
// boundary, and the two exported functions. Nothing of the implementation is
// visible here.
//
// Typical use (error handling trimmed):
//
//   IClassFactory* factory = nullptr;
//   DllGetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, (void**)&factory);
//   ILocalFileMuxerMgr* mgr = nullptr;
//   factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, (void**)&mgr);
//   factory->Release();
//   mgr->SetOutput(CaptureFourCC("CMP4"), L"/tmp/take1.mp4");
//   ICaptureMultiplexer* mux = nullptr;
//   mgr->CreateMuxer(&mux);
//   mgr->Release();
//   ... mux->AddStream(&desc, &config, &stream); mux->Open();
//   ... stream->WritePacket(&packet, nullptr);  (from any thread)
//   stream->Release(); mux->Close(); mux->Release();
//
// Time stamps are signed counts of 100 ns. Strings are wchar_t: UTF-32 on
// Linux, where paths are converted to UTF-8 for the file system; UTF-16 on
// Windows, where they reach the file system as they are.
//
// On Windows the header uses the system's own COM types (HRESULT, GUID,
// IUnknown, IClassFactory, S_OK ...), so the interfaces are ordinary COM
// interfaces and <windows.h> may come before or after it. There the system
// declares DllGetClassObject itself, as every COM server's entry point: reach
// capmux.dll's through GetProcAddress (DllGetClassObjectFn below), as COM
// does; CaptureFixMP4File comes from the import library.
#ifndef CAPTURE_CAPMUX_H_
#define CAPTURE_CAPMUX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <objbase.h>
// The DLL's exports come from its .def file; a host calls them through its
// import library's stubs, and code linked with the module itself binds to the
// module's own definitions (a dllimport here would bind a statically linked
// DllGetClassObject to ole32's).
#define CAPMUX_EXPORT
#define CAPMUX_CALL STDMETHODCALLTYPE
#else
#define CAPMUX_EXPORT __attribute__((visibility("default")))
#define CAPMUX_CALL
#endif

#if !defined(_WIN32)
// ---------------------------------------------------------------------------
// Scalar types and results (the system's own on Windows)
// ---------------------------------------------------------------------------
using HRESULT = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#endif  // !_WIN32

static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(GUID) == 16);

// A FourCC whose first character is the least significant byte, so that its
// four bytes in memory read the code in order: CaptureFourCC("WAV ") is
// 0x20564157.
constexpr uint32_t CaptureFourCC(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------
#if !defined(_WIN32)
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
#endif
// The one creatable class: the muxer manager.
inline constexpr GUID CLSID_CaptureMuxerMgr = {
    0xF150A0CE, 0xA353, 0x450E, {0xAE, 0x8A, 0xD6, 0x20, 0x65, 0xD3, 0x6B, 0x95}};
inline constexpr GUID IID_ILocalFileMuxerMgr = {
    0xC737C439, 0xB481, 0x4753, {0xA8, 0xBD, 0x14, 0xEE, 0xAB, 0xB4, 0x37, 0xB5}};
inline constexpr GUID IID_ICaptureMultiplexer = {
    0xFF2BD56F, 0xFEDF, 0x49C6, {0xAE, 0x3D, 0x14, 0x60, 0x54, 0x15, 0x7C, 0x5F}};
inline constexpr GUID IID_ICaptureMuxerPlugin = {
    0xE2C4FDD4, 0xCC4C, 0x49E5, {0xA4, 0x8B, 0xE7, 0xD6, 0xC0, 0xF7, 0xE9, 0x23}};
inline constexpr GUID IID_ICaptureMultiplexerMetaSetting = {
    0x6E46A5EE, 0x2BCC, 0x4252, {0x96, 0x23, 0x0B, 0x91, 0xB4, 0x57, 0xFD, 0x85}};
inline constexpr GUID IID_ICaptureESStream = {
    0x7524E3D0, 0xFC36, 0x4B88, {0xB6, 0x37, 0x03, 0x94, 0xFD, 0xED, 0xB8, 0x4A}};
inline constexpr GUID IID_IESStreamPropertySetting = {
    0x1F933277, 0x16A6, 0x4ACD, {0xA6, 0x11, 0x5C, 0xD2, 0x3A, 0x8C, 0x20, 0x8D}};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Stream kinds, the first field of CaptureStreamDesc and CapturePacket.
enum CaptureStreamKind : uint32_t {
  kCaptureStreamEvents = 0,  // keyboard ('keyb'), mouse ('mice') or marker ('mark') events
  kCaptureStreamVideo = 2,
  kCaptureStreamAudio = 3,
};

// Opaque extension block inside a stream description. The module neither
// reads nor follows its buffer pointer; pass it null.
struct CaptureExtBlock {
  uint32_t word0;
  uint32_t word1;
  uint8_t area0[8208];
  uint8_t area1[2052];
  uint8_t area2[2052];
  uint8_t* buffer;
  uint32_t bufferSize;
  uint32_t padding;
};
static_assert(sizeof(CaptureExtBlock) == 12336, "extension block is 12,336 bytes");
static_assert(offsetof(CaptureExtBlock, buffer) == 12320);
static_assert(offsetof(CaptureExtBlock, bufferSize) == 12328);

// Description of one stream, given to AddStream. Stored byte for byte in the
// recovery dump, so this layout is also a file format. A value-initialised
// record (CaptureStreamDesc desc{};) carries the module's defaults.
struct CaptureStreamDesc {
  uint32_t kind = 0;        // CaptureStreamKind
  uint32_t reserved4 = 0;
  uint32_t fourcc = 0;      // video codec FourCC, or the event type for kind 0
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved20 = 0;
  double frameRate = 0;     // frames per second
  uint32_t reserved32 = 1;
  int32_t bitRate = 0;      // video bits per second
  uint64_t reserved40 = 0;
  uint32_t reserved48 = 8;
  uint32_t reserved52 = 0;
  CaptureExtBlock videoExt{};
  uint32_t audioFourcc = 0;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  int32_t audioBitRate = 0;
  uint64_t reserved12408 = 0;
  uint32_t reserved12416 = 8;
  uint8_t reserved12420[20]{};
  CaptureExtBlock audioExt{};
  uint8_t reservedTail[4096]{};
};
static_assert(sizeof(CaptureStreamDesc) == 28872, "stream description is 28,872 bytes");
static_assert(alignof(CaptureStreamDesc) == 8);
static_assert(offsetof(CaptureStreamDesc, kind) == 0);
static_assert(offsetof(CaptureStreamDesc, fourcc) == 8);
static_assert(offsetof(CaptureStreamDesc, width) == 12);
static_assert(offsetof(CaptureStreamDesc, height) == 16);
static_assert(offsetof(CaptureStreamDesc, frameRate) == 24);
static_assert(offsetof(CaptureStreamDesc, reserved32) == 32);
static_assert(offsetof(CaptureStreamDesc, bitRate) == 36);
static_assert(offsetof(CaptureStreamDesc, reserved40) == 40);
static_assert(offsetof(CaptureStreamDesc, reserved48) == 48);
static_assert(offsetof(CaptureStreamDesc, videoExt) == 56);
static_assert(offsetof(CaptureStreamDesc, audioFourcc) == 12392);
static_assert(offsetof(CaptureStreamDesc, sampleRate) == 12396);
static_assert(offsetof(CaptureStreamDesc, channels) == 12400);
static_assert(offsetof(CaptureStreamDesc, audioBitRate) == 12404);
static_assert(offsetof(CaptureStreamDesc, reserved12408) == 12408);
static_assert(offsetof(CaptureStreamDesc, reserved12416) == 12416);
static_assert(offsetof(CaptureStreamDesc, reserved12420) == 12420);
static_assert(offsetof(CaptureStreamDesc, audioExt) == 12440);
static_assert(offsetof(CaptureStreamDesc, reservedTail) == 24776);

// Codec configuration kinds.
enum CaptureCodecConfigKind : uint32_t {
  kCaptureConfigNone = 0,
  kCaptureConfigH264ParameterSets = 1,  // data1 = PPS, data2 = SPS (no start codes)
  kCaptureConfigDecoderSpecific = 2,    // data1 = decoder-specific information (AAC: AudioSpecificConfig)
};

// Codec configuration of a stream. The module copies the bytes before the
// call returns and never keeps the host's pointers.
struct CaptureCodecConfig {
  uint32_t kind = 0;        // CaptureCodecConfigKind
  uint32_t streamTag = 0;   // opaque to the module; recorded per stream
  const uint8_t* data1 = nullptr;
  int32_t size1 = 0;
  uint32_t padding20 = 0;
  const uint8_t* data2 = nullptr;
  int32_t size2 = 0;
  uint8_t reserved[4068]{};
};
static_assert(sizeof(CaptureCodecConfig) == 4104, "codec configuration block is 4,104 bytes");
static_assert(offsetof(CaptureCodecConfig, kind) == 0);
static_assert(offsetof(CaptureCodecConfig, streamTag) == 4);
static_assert(offsetof(CaptureCodecConfig, data1) == 8);
static_assert(offsetof(CaptureCodecConfig, size1) == 16);
static_assert(offsetof(CaptureCodecConfig, data2) == 24);
static_assert(offsetof(CaptureCodecConfig, size2) == 32);

// The configuration of an H.264 stream from its parameter sets (without
// start codes), given as any byte containers with data() and size(). The
// configuration points into them: they must live until the call it is
// handed to returns.
template <typename Bytes>
CaptureCodecConfig CaptureH264Config(const Bytes& sps, const Bytes& pps, uint32_t streamTag = 0) {
  CaptureCodecConfig config;
  config.kind = kCaptureConfigH264ParameterSets;
  config.streamTag = streamTag;
  config.data1 = reinterpret_cast<const uint8_t*>(pps.data());
  config.size1 = static_cast<int32_t>(pps.size());
  config.data2 = reinterpret_cast<const uint8_t*>(sps.data());
  config.size2 = static_cast<int32_t>(sps.size());
  return config;
}

// The configuration of a stream from its decoder-specific information (for
// AAC its AudioSpecificConfig); the same lifetime rule applies.
template <typename Bytes>
CaptureCodecConfig CaptureDecoderConfig(const Bytes& info, uint32_t streamTag = 0) {
  CaptureCodecConfig config;
  config.kind = kCaptureConfigDecoderSpecific;
  config.streamTag = streamTag;
  config.data1 = reinterpret_cast<const uint8_t*>(info.data());
  config.size1 = static_cast<int32_t>(info.size());
  return config;
}

// One packet. Video and event packets use data/size; audio packets use
// audioData/audioSize, which overlap size (the kinds use the record
// differently).
struct CapturePacket {
  uint32_t kind = 0;        // CaptureStreamKind of the packet
  uint8_t reserved4[12]{};
  const uint8_t* data = nullptr;  // kinds 2 and 0
  union {
    int32_t size;                 // kinds 2 and 0
    const uint8_t* audioData;     // kind 3
  };
  int32_t audioSize = 0;    // kind 3: total bytes when no frame-size list is given
  uint8_t reserved36[44]{};
  uint32_t flags = 0;       // kCapturePacketKeyFrame (kind 2), kCapturePacketHidden (kinds 2 and 3)
  uint8_t reserved84[20]{};
  int64_t pts = 0;          // 100-ns units
  int64_t dts = 0;          // 100-ns units
  int64_t duration = 0;     // 100-ns units; kind 3: the whole payload

  CapturePacket() : audioData(nullptr) {}
};
static_assert(sizeof(CapturePacket) == 128, "packet record is 128 bytes");
static_assert(offsetof(CapturePacket, kind) == 0);
static_assert(offsetof(CapturePacket, data) == 16);
static_assert(offsetof(CapturePacket, size) == 24);
static_assert(offsetof(CapturePacket, audioData) == 24);
static_assert(offsetof(CapturePacket, audioSize) == 32);
static_assert(offsetof(CapturePacket, flags) == 80);
static_assert(offsetof(CapturePacket, pts) == 104);
static_assert(offsetof(CapturePacket, dts) == 112);
static_assert(offsetof(CapturePacket, duration) == 120);

constexpr uint32_t kCapturePacketKeyFrame = 1;
// Needed to decode the stream but not to be shown: the pictures from a key
// frame up to where a cut starts, or past where it ends (as a container's
// edit list hides them; FFmpeg's AV_PKT_FLAG_DISCARD). The native muxer
// presents each track from its first shown sample to its last; hidden ones
// between shown ones are shown.
constexpr uint32_t kCapturePacketHidden = 4;

// ---------------------------------------------------------------------------
// Interfaces. Slot order is the binary contract; there is no virtual
// destructor, so each vtable is exactly the interface's vtable. Every
// operation is noexcept: failures are results, never exceptions.
// ---------------------------------------------------------------------------
#if !defined(_WIN32)
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& riid, void** ppv) noexcept = 0;
  virtual ULONG AddRef() noexcept = 0;
  virtual ULONG Release() noexcept = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& riid, void** ppv) noexcept = 0;
  virtual HRESULT LockServer(BOOL lock) noexcept = 0;
};
#endif

struct ICaptureESStream : IUnknown {
  // frameSizeList (audio only, optional): a count n, then n frame sizes; the
  // payload is the n frames back to back. Always S_OK; unusable packets are
  // dropped.
  virtual HRESULT CAPMUX_CALL WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept = 0;
  virtual HRESULT CAPMUX_CALL SetCodecConfig(const CaptureCodecConfig* config) noexcept = 0;
  // The returned record stays owned by the stream.
  virtual HRESULT CAPMUX_CALL GetCodecConfig(CaptureCodecConfig** out) noexcept = 0;
};

struct IESStreamPropertySetting : IUnknown {
  virtual HRESULT CAPMUX_CALL SetProperty(int32_t id, const uint32_t* value) noexcept = 0;
};

struct ICaptureMultiplexer : IUnknown {
  virtual HRESULT CAPMUX_CALL AddStream(const CaptureStreamDesc* desc, const CaptureCodecConfig* config,
                            ICaptureESStream** out) noexcept = 0;
  virtual HRESULT CAPMUX_CALL GetOutputType(uint32_t* out) noexcept = 0;
  virtual HRESULT CAPMUX_CALL Open() noexcept = 0;
  virtual HRESULT CAPMUX_CALL Close() noexcept = 0;
};

struct ICaptureMuxerPlugin : IUnknown {
  virtual HRESULT CAPMUX_CALL Reserved1() noexcept = 0;
  virtual HRESULT CAPMUX_CALL Reserved2() noexcept = 0;
  virtual HRESULT CAPMUX_CALL SetOutputType(uint32_t type) noexcept = 0;
  virtual HRESULT CAPMUX_CALL SetOutputPath(const wchar_t* path) noexcept = 0;
  virtual HRESULT CAPMUX_CALL PrepareOutput() noexcept = 0;
};

struct ICaptureMultiplexerMetaSetting : IUnknown {
  virtual HRESULT CAPMUX_CALL SetMetaData(const char* key, const char* value) noexcept = 0;
};

struct ILocalFileMuxerMgr : IUnknown {
  virtual HRESULT CAPMUX_CALL Reserved1() noexcept = 0;
  virtual HRESULT CAPMUX_CALL Reserved2() noexcept = 0;
  virtual HRESULT CAPMUX_CALL SetOutput(uint32_t type, const wchar_t* path) noexcept = 0;
  virtual HRESULT CAPMUX_CALL CreateMuxer(ICaptureMultiplexer** out) noexcept = 0;
};

// ---------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------
extern "C" {
#if !defined(_WIN32)
CAPMUX_EXPORT int32_t DllGetClassObject(const GUID* rclsid, const GUID* riid, void** ppv) noexcept;
#endif

// Repairs a native MP4 recording that was cut off before Close (a crash, a
// killed process), using the recovery dump beside it (path + ".midx"): the
// tracks are rebuilt from the dump and the movie box is written, leaving a
// playable file; the dump is deleted once the file is complete. Does nothing
// for a null path or a file without a dump; a file that is not a cut-off
// recording is left as it is. The outcome goes to the log only.
CAPMUX_EXPORT void CaptureFixMP4File(const wchar_t* path) noexcept;
}

// Function types for hosts that load the module at run time (dlopen, or
// LoadLibraryW and GetProcAddress).
#if defined(_WIN32)
using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
#else
using DllGetClassObjectFn = int32_t (*)(const GUID*, const GUID*, void**);
#endif
using CaptureFixMP4FileFn = void (*)(const wchar_t*);

#endif  // CAPTURE_CAPMUX_H_
