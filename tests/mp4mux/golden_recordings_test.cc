// The golden set: for every row of the FourCC table the muxer takes (and the
// forms a codec comes in: with its configuration, in band, without one), the
// file Close writes and the file the repair makes of the same recording cut
// off, byte for byte. A change meant to change no behaviour (a refactor of
// the box writers or the codec rows) must leave every one the same.
//
// The packets are stored beside the test (tests/golden/*.packets), so the
// set does not depend on the encoders of the machine it runs on; the files
// are known by their SHA-256, creation times zeroed (tests/golden/files.sha256).
// CAPMUX_GOLDEN_UPDATE=1 encodes the packets a case lacks and writes the
// hashes anew: only for a change of behaviour meant as one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "host/host_module.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The golden directory comes from a build-time macro; the stored packets files and the hash list
// both live under it.
const std::string kGoldenDir = CAPMUX_GOLDEN_DIR;
const std::string kHashFile = kGoldenDir + "/files.sha256";

// Update mode is on only when the variable is exactly "1"; any other value, such as "true" or "0",
// leaves the test comparing against the stored hashes.
bool Updating() {
  const char* update = std::getenv("CAPMUX_GOLDEN_UPDATE");
  return update != nullptr && std::strcmp(update, "1") == 0;
}

// --- The stored packets: a stream's description, configuration and packets.

class Writer {
 public:
  // Numbers are appended by copying the value's own bytes, so they are stored in the byte order of
  // the machine that wrote them; Reader reads them back the same way.
  void U8(uint8_t v) { bytes.push_back(v); }
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  // A blob is a 32-bit length followed by that many bytes, so an empty blob takes exactly four
  // bytes.
  void Blob(const uint8_t* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    Raw(data, size);
  }
  void Raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  Bytes bytes;
};

// Reads back what Writer wrote, in the same order; after the first short read ok() turns false and
// every later read yields zero or an empty blob, so callers check ok() once at the end.
class Reader {
 public:
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
  uint8_t U8() { return Take(1) ? bytes_[at_ - 1] : 0; }
  uint32_t U32() { return Read<uint32_t>(); }
  int64_t I64() { return Read<int64_t>(); }
  Bytes Blob() {
    const uint32_t size = U32();
    if (!Take(size)) return {};
    // Take has already advanced past the blob, so the blob is the size bytes ending at at_.
    return Bytes(bytes_.begin() + static_cast<ptrdiff_t>(at_ - size), bytes_.begin() + static_cast<ptrdiff_t>(at_));
  }
  template <typename T>
  T Read() {
    T v{};
    // memcpy copies the value without needing the input bytes to be aligned for T.
    if (Take(sizeof v)) std::memcpy(&v, bytes_.data() + at_ - sizeof v, sizeof v);
    return v;
  }
  bool ok() const { return ok_; }

 private:
  bool Take(size_t n) {
    // Comparing against the bytes left, rather than at_ + n against the size, cannot overflow,
    // because at_ never passes the size.
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  // This is a reference: a Reader must not outlive the vector it reads.
  const Bytes& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// A recording's streams with the bytes their configurations point into.
struct Recording {
  std::vector<HostStream> streams;
  // Each configuration blob sits in its own heap allocation, so the pointers put into a stream's
  // config stay valid when this vector grows or the Recording is moved.
  std::vector<std::unique_ptr<Bytes>> configBytes;

  // An empty blob becomes a null pointer with size 0, never a pointer into an empty vector.
  void Configure(HostStream& s, uint32_t kind, const Bytes& data1, const Bytes& data2) {
    configBytes.push_back(std::make_unique<Bytes>(data1));
    const Bytes& one = *configBytes.back();
    configBytes.push_back(std::make_unique<Bytes>(data2));
    const Bytes& two = *configBytes.back();
    s.config = CaptureCodecConfig{};
    s.config.kind = kind;
    s.config.data1 = one.empty() ? nullptr : one.data();
    s.config.size1 = static_cast<int32_t>(one.size());
    s.config.data2 = two.empty() ? nullptr : two.data();
    s.config.size2 = static_cast<int32_t>(two.size());
    s.hasConfig = true;
  }
};

// A packets file whose first word differs from this is rejected by Deserialize.
constexpr uint32_t kMagic = 0x49474D43;  // "CMGI"

// The field order here is the file format: Deserialize must read the same fields in the same
// order.
Bytes Serialize(const std::vector<HostStream>& streams) {
  Writer out;
  out.U32(kMagic);
  out.U32(static_cast<uint32_t>(streams.size()));
  for (const HostStream& s : streams) {
    // The fields a host sets; the rest of the description stays as declared.
    out.U32(s.desc.kind);
    out.U32(s.desc.fourcc);
    out.U32(s.desc.width);
    out.U32(s.desc.height);
    out.Raw(&s.desc.frameRate, sizeof s.desc.frameRate);
    out.U32(static_cast<uint32_t>(s.desc.bitRate));
    out.U32(s.desc.audioFourcc);
    out.U32(s.desc.sampleRate);
    out.U32(s.desc.channels);
    out.U32(static_cast<uint32_t>(s.desc.audioBitRate));
    // The configuration kind and two blobs are written even without a configuration (then both
    // blobs are empty), so every stream record has the same shape.
    out.U8(s.hasConfig ? 1 : 0);
    out.U32(s.config.kind);
    out.Blob(s.config.data1, s.hasConfig ? static_cast<size_t>(s.config.size1) : 0);
    out.Blob(s.config.data2, s.hasConfig ? static_cast<size_t>(s.config.size2) : 0);
    out.U32(static_cast<uint32_t>(s.packets.size()));
    for (const EncodedPacket& p : s.packets) {
      out.I64(p.pts);
      out.I64(p.dts);
      out.I64(p.duration);
      out.U8(p.key ? 1 : 0);
      out.Blob(p.data.data(), p.data.size());
    }
  }
  return out.bytes;
}

// Any short or truncated input yields nullopt rather than a partial recording.
std::optional<Recording> Deserialize(const Bytes& bytes) {
  Reader in(bytes);
  if (in.U32() != kMagic) return std::nullopt;
  Recording r;
  const uint32_t count = in.U32();
  // The loop stops as soon as the reader fails, so a large count in a truncated file ends early
  // instead of reading on.
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    HostStream s;
    s.desc.kind = in.U32();
    s.desc.fourcc = in.U32();
    s.desc.width = in.U32();
    s.desc.height = in.U32();
    s.desc.frameRate = in.Read<double>();
    s.desc.bitRate = static_cast<int32_t>(in.U32());
    s.desc.audioFourcc = in.U32();
    s.desc.sampleRate = in.U32();
    s.desc.channels = in.U32();
    s.desc.audioBitRate = static_cast<int32_t>(in.U32());
    const bool hasConfig = in.U8() != 0;
    const uint32_t kind = in.U32();
    const Bytes data1 = in.Blob(), data2 = in.Blob();
    // Without a configuration, the kind and blobs are read only to stay in step and are then
    // dropped.
    if (hasConfig) r.Configure(s, kind, data1, data2);
    const uint32_t packets = in.U32();
    for (uint32_t k = 0; k < packets && in.ok(); ++k) {
      EncodedPacket p;
      p.pts = in.I64();
      p.dts = in.I64();
      p.duration = in.I64();
      p.key = in.U8() != 0;
      p.data = in.Blob();
      s.packets.push_back(std::move(p));
    }
    r.streams.push_back(std::move(s));
  }
  if (!in.ok()) return std::nullopt;
  return r;
}

// --- The cases ---------------------------------------------------------------

VideoOptions SmallVideo(int bFrames = 2) {
  // A tiny 64x48 clip of 12 frames with a key frame every 6; MJPEG and AV1 ask for no B-frames.
  VideoOptions o;
  o.width = 64;
  o.height = 48;
  o.frames = 12;
  o.gop = 6;
  o.bFrames = bFrames;
  return o;
}

const EncodedVideo& H264() {
  // Encoded once per process and shared by every case built from this input.
  static const EncodedVideo v = EncodeH264(SmallVideo());
  return v;
}

// Video streams carry their FourCC in desc.fourcc, audio streams in desc.audioFourcc.
HostStream Renamed(HostStream s, const char (&fourcc)[5]) {
  if (s.video()) {
    s.desc.fourcc = CaptureFourCC(fourcc);
  } else {
    s.desc.audioFourcc = CaptureFourCC(fourcc);
  }
  return s;
}

// H.264 with its parameter sets apart, under the host FourCC given.
std::vector<HostStream> H264Configured(const char (&fourcc)[5]) {
  HostStream s = Renamed(H264Stream(H264()), fourcc);
  SetParameterSets(s, H264().sps, H264().pps);
  return {s};
}

std::vector<HostStream> H264InBand() {
  static const EncodedVideo v = [] {
    VideoOptions o = SmallVideo();
    o.inBandParameterSets = true;
    return EncodeH264(o);
  }();
  return {H264Stream(v)};
}

std::vector<HostStream> Mjpeg(const char (&fourcc)[5]) {
  static const EncodedVideo v = EncodeMjpeg(SmallVideo(0));
  return {Renamed(MjpegStream(v), fourcc)};
}

std::vector<HostStream> Hevc(const char (&fourcc)[5], bool inBand) {
  // Both forms are encoded on the first call, whichever is asked for.
  static const std::map<bool, EncodedVideo> encoded = [] {
    std::map<bool, EncodedVideo> m;
    for (bool band : {false, true}) {
      VideoOptions o = SmallVideo();
      o.inBandParameterSets = band;
      m[band] = EncodeHevc(o);
    }
    return m;
  }();
  const EncodedVideo& v = encoded.at(inBand);
  HostStream s = Renamed(VideoStream(v), fourcc);
  // The configuration is attached only when the encoder produced extradata, so a form without any
  // goes unconfigured.
  if (!v.extradata.empty()) SetDecoderSpecificInfo(s, v.extradata);
  return {s};
}

std::vector<HostStream> Av1(const char (&fourcc)[5], bool configured) {
  static const EncodedVideo v = EncodeAv1(SmallVideo(0));
  HostStream s = Renamed(VideoStream(v), fourcc);
  if (configured) SetDecoderSpecificInfo(s, v.extradata);
  return {s};
}

const EncodedAudio& Aac() {
  // Twelve AAC frames at 48000 Hz, stereo.
  static const EncodedAudio a = EncodeAac(48000, 2, 12);
  return a;
}

std::vector<HostStream> AacConfigured() {
  HostStream s = AudioStream(Aac());
  SetDecoderSpecificInfo(s, Aac().config);
  return {s};
}

std::vector<HostStream> Pcm() {
  static const EncodedAudio a = MakePcmS16(48000, 2, 480, 8);
  return {AudioStream(a)};
}

std::vector<HostStream> Opus(int channels, bool configured) {
  // Encoded once per channel count: try_emplace inserts only for a new count, and references into
  // the map stay valid as it grows.
  static std::map<int, EncodedAudio> cache;
  auto [it, inserted] = cache.try_emplace(channels);
  if (inserted) it->second = EncodeOpus(channels, 12);
  HostStream s = AudioStream(it->second);
  if (configured) SetDecoderSpecificInfo(s, it->second.config);
  return {s};
}

// Tracks of three codecs that start apart, for the edit lists and the
// interleaving of chunks.
std::vector<HostStream> H264AacPcm() {
  std::vector<HostStream> streams = H264Configured("C264");
  streams.push_back(AacConfigured().front());
  HostStream pcm = Pcm().front();
  // Both time stamps become the old dts shifted, so the PCM track starts after the other two.
  for (EncodedPacket& p : pcm.packets) p.pts = p.dts = p.dts + 1'000'000;  // 100 ms later
  streams.push_back(pcm);
  return streams;
}

// The packets of a case: stored once per form of a codec, under this name.
struct GoldenInput {
  const char* name;
  std::function<std::vector<HostStream>()> make;
  AVCodecID needs;  // the encoder that makes them, for an update
};

// Each name is the stem of a .packets file; PCM needs no encoder, so an update can always write
// it.
const GoldenInput kInputs[] = {
    {"h264", [] { return H264Configured("C264"); }, AV_CODEC_ID_H264},
    {"h264_in_band", H264InBand, AV_CODEC_ID_H264},
    {"mjpeg", [] { return Mjpeg("MJPG"); }, AV_CODEC_ID_MJPEG},
    {"aac", AacConfigured, AV_CODEC_ID_AAC},
    {"pcm", Pcm, AV_CODEC_ID_NONE},
    {"hevc", [] { return Hevc("C265", false); }, AV_CODEC_ID_HEVC},
    {"hevc_in_band", [] { return Hevc("C265", true); }, AV_CODEC_ID_HEVC},
    {"av1", [] { return Av1("CAV1", true); }, AV_CODEC_ID_AV1},
    {"opus", [] { return Opus(2, true); }, AV_CODEC_ID_OPUS},
    {"opus_5_1", [] { return Opus(6, true); }, AV_CODEC_ID_OPUS},
    {"h264_aac_pcm", H264AacPcm, AV_CODEC_ID_H264},
};

// A recording of the golden set: an input, its first stream under a FourCC
// of the table (null: as stored), and with or without its configuration.
struct GoldenCase {
  const char* name;
  const char* input;
  const char* fourcc;
  bool configured = true;
};

// Several cases share one input and differ only in the FourCC given to its first stream; a null
// FourCC keeps the stored one, and configured false drops that stream's configuration.
const GoldenCase kCases[] = {
    {"C264", "h264", "C264"},
    {"VT64", "h264", "VT64"},
    {"VTHW", "h264", "VTHW"},
    {"N264", "h264", "N264"},
    {"I264", "h264", "I264"},
    {"E264", "h264", "E264"},
    {"AAVC", "h264", "AAVC"},
    {"CAMF", "h264", "CAMF"},
    {"C264_in_band", "h264_in_band", nullptr},
    {"MJPG", "mjpeg", "MJPG"},
    {"FJPG", "mjpeg", "FJPG"},
    {"AAC", "aac", nullptr},
    {"S16L", "pcm", nullptr},
    {"C265", "hevc", "C265"},
    {"N265_in_band", "hevc_in_band", "N265"},
    {"I265_in_band", "hevc_in_band", "I265"},
    {"A265_in_band", "hevc_in_band", "A265"},
    {"CAV1", "av1", "CAV1"},
    {"NAV1_in_band", "av1", "NAV1", false},
    {"IAV1_in_band", "av1", "IAV1", false},
    {"AAV1_in_band", "av1", "AAV1", false},
    {"OPUS", "opus", nullptr},
    {"OPUS_without_config", "opus", nullptr, false},
    {"OPUS_5_1_without_config", "opus_5_1", nullptr, false},
    {"C264_AAC_S16L", "h264_aac_pcm", nullptr},
};

// --- The files ---------------------------------------------------------------

uint32_t ReadBigEndian32(const Bytes& b, size_t at) {
  // The caller must leave four readable bytes at at; walk does, since it reads only where at + 8
  // <= end.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Zeros the creation and modification times of the movie, track and media
// headers: the only bytes that differ from run to run.
void ZeroCreationTimes(Bytes& file) {
  // Walks boxes in [at, end), going into moov, trak and mdia only; std::function lets the lambda
  // call itself.
  std::function<void(size_t, size_t)> walk = [&](size_t at, size_t end) {
    while (at + 8 <= end) {
      const uint32_t size = ReadBigEndian32(file, at);
      // A size of 0 or 1 (to the end, or a 64-bit size) or a box running past its parent stops the
      // walk at this level.
      if (size < 8 || size > end - at) return;
      const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
      if (type == "moov" || type == "trak" || type == "mdia") {
        walk(at + 8, at + size);
      } else if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && size >= 12 + 16) {
        // Version 0 has two 32-bit times (8 bytes); version 1 has two 64-bit times (16 bytes).
        const size_t times = file[at + 8] == 1 ? 16 : 8;  // version 1: 64-bit times
        std::fill(file.begin() + static_cast<ptrdiff_t>(at + 12), file.begin() + static_cast<ptrdiff_t>(at + 12 + times),
                  0);
      }
      at += size;
    }
  };
  walk(0, file.size());
}

std::string Sha256(const Bytes& bytes) {
  struct AVSHA* sha = av_sha_alloc();
  av_sha_init(sha, 256);
  av_sha_update(sha, bytes.data(), static_cast<unsigned>(bytes.size()));
  uint8_t digest[32];
  av_sha_final(sha, digest);
  av_free(sha);
  std::ostringstream hex;
  // Two lowercase hex digits per byte: 64 characters for the 32-byte digest.
  for (const uint8_t b : digest) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  return hex.str();
}

// The file holds whitespace-separated pairs of key and hash; a missing file gives an empty map,
// and a repeated key keeps its last hash.
std::map<std::string, std::string> ReadHashes() {
  std::map<std::string, std::string> hashes;
  std::ifstream in(PathFromUtf8(kHashFile));
  std::string name, hash;
  while (in >> name >> hash) hashes[name] = hash;
  return hashes;
}

class GoldenRecordingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(GoldenRecordingsTest, EveryCodecRowWritesTheFilesItWrote) {
  static const Module linked(&DllGetClassObject, &CaptureFixMP4File);
  const bool update = Updating();
  std::map<std::string, Recording> inputs;
  for (const GoldenInput& input : kInputs) {
    const std::string path = kGoldenDir + "/" + input.name + ".packets";
    // An update encodes only the packets files that are absent and keeps existing ones, so
    // regenerating an input means deleting its file first.
    if (update && !PathExists(path)) {
      ASSERT_TRUE(input.needs == AV_CODEC_ID_NONE || CanEncode(input.needs)) << "no encoder for " << input.name;
      WriteFileBytes(path, Serialize(input.make()));
    }
    std::optional<Recording> recording = Deserialize(ReadFileBytes(path));
    ASSERT_TRUE(recording.has_value()) << "no packets at " << path;
    inputs.emplace(input.name, std::move(*recording));
  }

  const std::map<std::string, std::string> expected = ReadHashes();
  std::map<std::string, std::string> found;
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Recording& input = inputs.at(c.input);
    // The copied streams still point into the configuration bytes of inputs, which lives for the
    // whole test.
    std::vector<HostStream> streams = input.streams;  // the configurations point into input
    HostStream& first = streams.front();
    if (c.fourcc != nullptr) {
      uint32_t& code = first.video() ? first.desc.fourcc : first.desc.audioFourcc;
      // CaptureFourCC takes a five-character array, so every FourCC in kCases must be four
      // characters plus the terminator.
      code = CaptureFourCC(*reinterpret_cast<const char(*)[5]>(c.fourcc));
    }
    // Only the first stream loses its configuration; the others of the input keep theirs.
    if (!c.configured) first.hasConfig = false;

    TempDir dir;
    const HostRecordingResult closed = RecordThroughModule(linked, CaptureFourCC("CMP4"), dir.wpath("closed.mp4"), streams);
    ASSERT_EQ(closed.open, S_OK);
    ASSERT_EQ(closed.close, S_OK);
    // The second recording of the same streams passes false and is then repaired through the
    // module; after the repair its dump must be gone.
    const HostRecordingResult cut =
        RecordThroughModule(linked, CaptureFourCC("CMP4"), dir.wpath("cut.mp4"), streams, false);
    ASSERT_EQ(cut.open, S_OK);
    linked.FixFile(dir.wpath("cut.mp4"));
    ASSERT_FALSE(PathExists(dir.path("cut.mp4.midx"))) << "repaired";

    // Both files are hashed under the case name plus closed or repaired, the keys the hash file
    // uses.
    for (const auto& [form, file] : {std::pair{"closed", "closed.mp4"}, std::pair{"repaired", "cut.mp4"}}) {
      Bytes bytes = ReadFileBytes(dir.path(file));
      ZeroCreationTimes(bytes);
      const std::string key = std::string(c.name) + "." + form;
      found[key] = Sha256(bytes);
      // In update mode hashes are only collected, never compared.
      if (update) continue;
      const auto want = expected.find(key);
      ASSERT_NE(want, expected.end()) << "no hash for " << key;
      if (want->second != found[key]) {
        // A mismatch keeps the bytes (times zeroed) in gtest's temporary directory and fails
        // without stopping, so the remaining cases still run.
        const std::string kept = ::testing::TempDir() + "golden-" + key + ".mp4";
        WriteFileBytes(kept, bytes);
        ADD_FAILURE() << key << " is not the file it was (creation times zeroed): kept at " << kept;
      }
    }
  }
  // The hash file is rewritten whole from this run, sorted by key, so hashes of cases no longer in
  // kCases drop out; a fatal assertion earlier returns before this point, leaving the file as it
  // was.
  if (update) {
    std::ofstream out(PathFromUtf8(kHashFile), std::ios::trunc);
    for (const auto& [key, hash] : found) out << key << " " << hash << "\n";
  }
}

}  // namespace
}  // namespace capmux::testing
