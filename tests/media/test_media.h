// capmux test media: real encoded input and independent judges of output.
//
// Tests feed capmux the same kind of data the capture host does: H.264
// (libx264), HEVC (libx265), AV1 (SVT-AV1) or MJPEG video and AAC (FFmpeg's
// native encoder), Opus (libopus) or PCM audio, with time stamps in 100-ns
// host ticks. The files capmux writes are then judged by FFmpeg itself --
// libavformat's demuxer, libavcodec's decoders and the ffprobe CLI -- rather
// than by capmux's own parsing, so a fault shared between writer and reader
// cannot hide.
//
// Everything here is deterministic: the same arguments give the same bytes.
// Encoding failures throw std::runtime_error (a broken test environment is
// not something a test should try to carry on from); reading and decoding
// report problems in their result structs, because judging damaged files is
// their job. Bad arguments throw std::invalid_argument.
//
// FFmpeg logs at info level by default (x264's settings, AAC statistics);
// a test binary may call av_log_set_level(AV_LOG_WARNING) to keep quiet.
// SVT-AV1 logs through its own channel: EncodeAv1 sets SVT_LOG=1 (errors
// only) in the environment unless it is set already.
//
// Not every FFmpeg build has every codec (the Windows test build has no
// HEVC, AV1 or Opus encoder): tests of those skip unless CanEncode and
// CanDecode say yes.
//
// CMake target: capmux_test_media; include as "test_media.h".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace capmux::testing {

// Host time stamps are in 100-ns units.
constexpr int64_t kHostTicksPerSecond = 10'000'000;
constexpr AVRational kHostTimeBase{1, 10'000'000};

// Rescales `ts` from `tb` to host ticks (round to nearest). AV_NOPTS_VALUE
// passes through unchanged.
int64_t ToHostTicks(int64_t ts, AVRational tb);

// ---------------------------------------------------------------------------
// Encoded input, as the host hands it over.

struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;       // 100-ns units
  int64_t dts = 0;       // 100-ns units
  int64_t duration = 0;  // 100-ns units
  bool key = false;
};

struct EncodedVideo {
  AVCodecID codecId = AV_CODEC_ID_NONE;  // H264, HEVC, AV1 or MJPEG
  int width = 0;
  int height = 0;
  double frameRate = 0;
  // H.264 and HEVC: packets use 4-byte big-endian NAL lengths instead of
  // start codes.
  bool lengthPrefixed = false;
  // HEVC: 10-bit BT.2020 PQ with HDR10 metadata (VideoOptions::hdr10).
  bool hdr10 = false;
  // H.264 and HEVC: parameter sets without start codes (vps: HEVC only;
  // empty for AV1 and MJPEG). Filled even when they travel in band, taken
  // from the first key frame, so a test can compare them with what a muxer
  // extracted.
  std::vector<uint8_t> vps, sps, pps;
  // The codec extradata as the encoder gave it with a global header, what a
  // host passes as the stream's configuration; empty when the parameter sets
  // travel only in band, and for H.264 (see sps/pps) and MJPEG.
  //  HEVC: Annex B VPS, SPS and PPS, then x265's prefix SEI (its version
  //        string; with hdr10 also the mastering display and content light
  //        level messages). Stays Annex B when the packets are
  //        lengthPrefixed.
  //  AV1:  a bare sequence header OBU, not an av1C record (libaom-av1, the
  //        fallback, hands it over as side data of its first packet).
  //        SVT-AV1 makes it before encoding: it clears tool flags (filter
  //        intra, intra edge, CDEF, warped motion, ...) that the sequence
  //        header in its key frames sets.
  std::vector<uint8_t> extradata;
  std::vector<EncodedPacket> packets;  // decode order
};

struct VideoOptions {
  int width = 320;
  int height = 240;
  int fps = 30;
  int frames = 30;
  // H.264 and HEVC: max consecutive B-frames (0 = none). With B-frames,
  // pts != dts. AV1 ignores it: its packets are in presentation order.
  int bFrames = 2;
  // Key frame interval. Scene-cut detection is off, so key frames fall on
  // exactly every gop-th frame in presentation order.
  int gop = 15;
  // H.264 and HEVC: repeat the parameter sets in every key frame instead of
  // a global header. AV1: no global header (extradata empty); the sequence
  // header is in every key frame either way.
  bool inBandParameterSets = false;
  // H.264 and HEVC: false = Annex B start codes (what the host sends);
  // true = 4-byte big-endian length prefixes.
  bool lengthPrefixed = false;
  // H.264 only: at most this many bytes per slice NAL unit (0 = one slice
  // per picture).
  int sliceMaxSize = 0;
  // HEVC only: 10-bit (yuv420p10le) BT.2020, PQ, limited range, with
  // mastering display (P3 primaries, D65, 1000 / 0.0001 cd/m2) and content
  // light level (1000, 400) SEI messages.
  bool hdr10 = false;
  // 100-ns units, added to every time stamp.
  int64_t firstPts = 0;
};

// H.264 through libx264 (superfast preset with B-frames, one thread, no
// scene cuts). The picture is a moving, screen-like test pattern.
// Frame i has pts = firstPts + i/fps exactly as rescaled to host ticks, and
// durations are the differences, so they add up without drift. When the
// stream does use B-frames, dts are the encoder's own: they lag pts by the
// reorder delay (two frames with the default pyramid), so the first dts lies
// before firstPts -- negative when firstPts is 0. Very short streams (fewer
// than three frames) come out without B-frames and with pts == dts.
// The first key frame also carries x264's own SEI message.
EncodedVideo EncodeH264(const VideoOptions& options);

// FFmpeg's MJPEG encoder (yuvj420p, fixed quality); every packet is a key
// frame and pts == dts. bFrames, inBandParameterSets, lengthPrefixed and gop
// do not apply.
EncodedVideo EncodeMjpeg(const VideoOptions& options);

// HEVC through libx265 (ultrafast preset, closed GOPs so every key frame is
// an IDR picture, no scene cuts, no thread pool: the same options give the
// same bytes). Times as EncodeH264: with B-frames the first dts lies two
// frames before firstPts. Packets are Annex B as x265 writes them, or
// length-prefixed on request; key frames are IDR_N_LP pictures, the others
// TRAIL_R or TRAIL_N. Without a global header (inBandParameterSets) every key
// frame starts with VPS, SPS, PPS and x265's SEI. With hdr10, or with gop 1
// (all intra), x265 does that even with a global header; the mastering
// display and content light level SEI are then both in the extradata and in
// front of every key frame.
EncodedVideo EncodeHevc(const VideoOptions& options);

// AV1 through SVT-AV1 (preset 12, one logical processor), or libaom-av1
// (realtime, cpu-used 8, one thread) when FFmpeg lacks libsvtav1 or the
// picture is under 64x64, which SVT-AV1 refuses. A packet is a temporal
// unit as the encoder gives it: both start every one with a temporal
// delimiter OBU, and every key frame's with a sequence header.
// pts == dts on the frame grid as EncodeH264's; key frames on every gop-th
// frame. Many packets are tiny (a frame header showing a frame decoded
// earlier). bFrames and lengthPrefixed do not apply.
EncodedVideo EncodeAv1(const VideoOptions& options);

// Renders frame `index` of the test pattern as yuv420p into the given
// planes (strides in bytes). Exposed so tests can compare decoded pictures.
void DrawTestPicture(int index, int width, int height, uint8_t* y,
                     int yStride, uint8_t* u, int uStride, uint8_t* v,
                     int vStride);

struct EncodedAudio {
  AVCodecID codecId = AV_CODEC_ID_NONE;  // AAC, OPUS or PCM_S16LE
  int sampleRate = 0;
  int channels = 0;
  // AAC AudioSpecificConfig, the bare 2 bytes for AAC-LC; Opus: the encoder's
  // OpusHead extradata (19 bytes for 1 or 2 channels, 21 + channels for
  // more); empty for PCM.
  std::vector<uint8_t> config;
  // AAC: raw frames (no ADTS) of 1024 samples each. Opus: packets of 960
  // samples (20 ms). PCM: interleaved s16le chunks. pts == dts, in 100-ns
  // units.
  std::vector<EncodedPacket> packets;
};

// AAC-LC from FFmpeg's native "aac" encoder, a sine tone per channel.
// Returns exactly `frames` packets; packet i covers samples i*1024 onwards
// and has pts = dts = firstPts + i*1024/sampleRate rescaled to host ticks,
// duration = the difference to the next one. The encoder's priming packet
// (the one it stamps 1024 samples before the first input sample) is dropped,
// so the first decoded frame fades in from silence. The explicit "no SBR"
// extension FFmpeg appends to the config is stripped (see EncodedAudio).
EncodedAudio EncodeAac(int sampleRate, int channels, int frames,
                       int64_t firstPts = 0);

// Opus through libopus at 48 kHz, the same tones; 1 to 8 channels (more
// than 2 in Vorbis channel order, mapping family 1). Returns exactly `frames`
// packets of 960 samples, stamped as the encoder stamps them: its lookahead
// (the OpusHead's pre-skip, 312 samples) puts packet i at sample
// i * 960 - 312, so pts = dts = firstPts + that rescaled to host ticks --
// the first one 65000 ticks before firstPts, negative when firstPts is 0.
// Durations are 200000 ticks. A decoder that drops the pre-skip gives
// frames * 960 - 312 samples, starting with the tone's first sample; the
// packet the encoder adds when flushed (the tone's last 312 samples) is
// left out.
EncodedAudio EncodeOpus(int channels, int frames, int64_t firstPts = 0);

// Interleaved s16le PCM of the same tones, `packets` chunks of
// `samplesPerPacket` samples per channel, time stamped like EncodeAac.
EncodedAudio MakePcmS16(int sampleRate, int channels, int samplesPerPacket,
                        int packets, int64_t firstPts = 0);

// The tone itself: `samples` interleaved samples per channel starting at
// sample `firstSample`. Channel c is a (440 * (c + 1)) Hz sine at half scale.
std::vector<int16_t> SineS16(int sampleRate, int channels,
                             int64_t firstSample, int samples);

// Whether this FFmpeg build has the encoder that the Encode function for
// codecId uses (H264, HEVC, AV1, MJPEG, AAC, OPUS, PCM_S16LE; false for
// any other codec).
bool CanEncode(AVCodecID codecId);

// ---------------------------------------------------------------------------
// H.264, HEVC and AV1 byte stream helpers.

// NAL units of an Annex B buffer (3- or 4-byte start codes), without their
// start codes. Bytes before the first start code are ignored.
std::vector<std::span<const uint8_t>> SplitAnnexB(
    std::span<const uint8_t> data);

// NAL units of a buffer with 4-byte big-endian length prefixes, or nullopt
// unless the lengths tile the buffer exactly (no zero lengths).
std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(
    std::span<const uint8_t> data);

// Annex B to 4-byte length prefixes.
std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data);

// 4-byte length prefixes to Annex B (4-byte start codes); nullopt unless
// the lengths tile the buffer exactly.
std::optional<std::vector<uint8_t>> LengthPrefixedToAnnexB(
    std::span<const uint8_t> data);

// H.264 nal_unit_type of a NAL unit (without start code); -1 when empty.
int NalType(std::span<const uint8_t> nal);

// HEVC nal_unit_type of a NAL unit (without start code); -1 when empty.
int HevcNalType(std::span<const uint8_t> nal);

// HEVC NAL unit types the tests look for.
constexpr int kHevcIdrWRadl = 19;
constexpr int kHevcIdrNLp = 20;
constexpr int kHevcVps = 32;
constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcPrefixSei = 39;

// payloadType of every message in an HEVC or H.264 SEI NAL unit (without
// start code; emulation prevention is undone first). Empty when it does not
// parse.
std::vector<int> SeiPayloadTypes(std::span<const uint8_t> nal, bool hevc);

// One OBU of an AV1 low-overhead bitstream.
struct Obu {
  int type = 0;                      // obu_type
  std::span<const uint8_t> payload;  // after the header and size field
};
constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuFrameHeader = 3;
constexpr int kObuFrame = 6;

// The OBUs of a temporal unit or of OBU extradata, or nullopt unless they
// tile the buffer exactly. An OBU without a size field runs to the end.
std::optional<std::vector<Obu>> SplitObus(std::span<const uint8_t> data);

// An AVCDecoderConfigurationRecord ("avcC") for one SPS and one PPS, with
// 4-byte NAL lengths. Carries no high-profile trailer; FFmpeg's decoder does
// not need it.
std::vector<uint8_t> MakeAvcC(std::span<const uint8_t> sps,
                              std::span<const uint8_t> pps);

// ---------------------------------------------------------------------------
// Reading files back with libavformat's demuxer.

struct ReadPacket {
  int streamIndex = 0;
  int size = 0;
  int64_t pts = 0, dts = 0, duration = 0;  // stream time base
  int64_t pos = -1;                        // byte offset in the file
  bool key = false;
  bool discard = false;  // AV_PKT_FLAG_DISCARD, e.g. trimmed by an edit list
  std::vector<uint8_t> data;
};

struct ReadStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codecId = AV_CODEC_ID_NONE;
  uint32_t codecTag = 0;
  AVRational timeBase{0, 1};
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  std::vector<uint8_t> extradata;
  int64_t startTime = 0;  // stream time base, AV_NOPTS_VALUE if unknown
  int64_t duration = 0;   // stream time base, AV_NOPTS_VALUE if unknown
  int64_t frameCount = 0;  // as the container declares it (0 if unknown)
  AVRational avgFrameRate{0, 1};
  std::map<std::string, std::string> metadata;  // e.g. language, handler_name
};

struct ReadFile {
  bool ok = false;
  std::string error;       // first failure; packets read so far are kept
  std::string formatName;  // e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  int64_t duration = 0;    // AV_TIME_BASE units, AV_NOPTS_VALUE if unknown
  std::vector<ReadStream> streams;
  std::vector<ReadPacket> packets;  // in the order the demuxer returned them
  std::map<std::string, std::string> metadata;  // file-level tags
};

// Opens `path`, probes the streams and reads every packet until EOF.
// `demuxerOptions` go to avformat_open_input, e.g. {"ignore_editlist", "1"}
// for the mov demuxer.
ReadFile ReadMediaFile(
    const std::string& path,
    const std::map<std::string, std::string>& demuxerOptions = {});

// ---------------------------------------------------------------------------
// Decoding with libavcodec. Decoders run single-threaded with AV_EF_EXPLODE
// and CRC checks, so damaged data is reported rather than concealed. Frames
// flagged corrupt or with decode_error_flags count as errors too, and so do
// H.264 pictures with missing references: they are output (and counted)
// flagged corrupt instead of being dropped silently.

struct DecodeReport {
  bool ok = false;  // opened, everything decoded, errors == 0
  std::string error;  // first failure
  int videoFrames = 0;
  int audioFrames = 0;
  int64_t audioSamples = 0;  // per channel, summed over audio streams
  int errors = 0;
};

// One decoded video frame or audio buffer.
struct DecodedFrame {
  int64_t pts = AV_NOPTS_VALUE;  // stream time base: the frame's best-effort time stamp
  int samples = 0;               // audio: samples per channel
  std::array<uint8_t, 16> md5{};  // of the picture's visible bytes, or of the audio samples
};

struct DecodedStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVRational timeBase{0, 1};
  std::vector<DecodedFrame> frames;  // as the decoder gave them: presentation order
};

// Decodes every video and audio stream of `path` to the end, flushing each
// decoder. Demuxer read errors count as errors. With `frames`, also fills it
// with every stream's decoded frames (indexed like the file's streams).
DecodeReport DecodeMediaFile(const std::string& path,
                             std::vector<DecodedStream>* frames = nullptr);

// Decodes `samples` (one packet each, in decode order) with the decoder for
// `codecId`, given its extradata. Used where no container exists yet.
DecodeReport DecodeSamples(AVCodecID codecId,
                           const std::vector<uint8_t>& extradata,
                           const std::vector<std::vector<uint8_t>>& samples);

// Whether this FFmpeg build has the decoder DecodeMediaFile and
// DecodeSamples use for codecId: FFmpeg's own, but libdav1d (else
// libaom-av1) for AV1, as FFmpeg's own AV1 decoder needs hardware.
bool CanDecode(AVCodecID codecId);

// DecodeSamples with the H.264 decoder: `avcC` is the decoder configuration
// record and each sample carries 4-byte NAL lengths.
DecodeReport DecodeH264Samples(
    const std::vector<uint8_t>& avcC,
    const std::vector<std::vector<uint8_t>>& lengthPrefixedSamples);

// ---------------------------------------------------------------------------
// Reference files and the ffprobe CLI.

struct MuxOptions {
  // The clock the packets go in with (the muxer may still pick its own, e.g.
  // the sample rate for audio); else 90 kHz (video) or the sample rate
  // (audio).
  std::optional<AVRational> timeBase;
  // The video sample entry's type, e.g. MKTAG('h','e','v','1'); else 'hvc1'
  // for HEVC and the muxer's choice for the rest.
  std::optional<uint32_t> videoTag;
};

// Writes `video` and/or `audio` (either may be null) into `path` with
// FFmpeg's own muxer `format` ("mp4", "mov", ...), as a reference to set
// capmux's output against; libavformat builds the codec records itself from
// what the host would give. H.264 goes in with Annex B or avcC extradata to
// match the packets' form. HEVC goes in as Annex B (length-prefixed packets
// are converted back) with the extradata; AV1 and Opus with theirs. With no
// extradata (parameter sets in band) the muxer takes them from the first
// packet -- but for AV1, which FFmpeg 5.1 would give an empty av1C, the
// first key frame's sequence header goes in as extradata. HEVC with hdr10
// is declared 10-bit BT.2020 PQ. FFmpeg 5.1's "mp4" muxer refuses PCM,
// "mov" refuses AV1 and Opus. Returns false and sets `*error` on failure.
bool MuxWithFfmpeg(const std::string& path, const std::string& format,
                   const EncodedVideo* video, const EncodedAudio* audio,
                   const MuxOptions& options, std::string* error = nullptr);

// The same with only the time base to choose.
bool MuxWithFfmpeg(const std::string& path, const std::string& format,
                   const EncodedVideo* video, const EncodedAudio* audio,
                   std::string* error = nullptr,
                   std::optional<AVRational> timeBase = std::nullopt);

// Runs `ffprobe -v error <args> '<path>'` and returns its stdout (empty if it
// could not be started). `args` is passed on as is, e.g.
// "-show_packets -show_streams -of json"; the path is quoted safely. On
// Windows it is the cross-built ffprobe.exe beside the test program.
// `exitStatus`, if given, receives ffprobe's exit code (-1 if it did not run
// or was killed).
std::string FfprobeJson(const std::string& path, const std::string& args,
                        int* exitStatus = nullptr);

}  // namespace capmux::testing
