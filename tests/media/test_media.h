// capmux test media: real encoded input and independent judges of output.
//
// Tests feed capmux the same kind of data the capture host does: H.264
// (libx264) or MJPEG video and AAC (FFmpeg's native encoder) or PCM audio,
// with time stamps in 100-ns host ticks. The files capmux writes are then
// judged by FFmpeg itself -- libavformat's demuxer, libavcodec's decoders
// and the ffprobe CLI -- rather than by capmux's own parsing, so a fault
// shared between writer and reader cannot hide.
//
// Everything here is deterministic: the same arguments give the same bytes.
// Encoding failures throw std::runtime_error (a broken test environment is
// not something a test should try to carry on from); reading and decoding
// report problems in their result structs, because judging damaged files is
// their job. Bad arguments throw std::invalid_argument.
//
// FFmpeg logs at info level by default (x264's settings, AAC statistics);
// a test binary may call av_log_set_level(AV_LOG_WARNING) to keep quiet.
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
  AVCodecID codecId = AV_CODEC_ID_NONE;  // H264 or MJPEG
  int width = 0;
  int height = 0;
  double frameRate = 0;
  // H.264: packets use 4-byte big-endian NAL lengths instead of start codes.
  bool lengthPrefixed = false;
  // H.264 only: parameter sets without start codes (empty for MJPEG). Filled
  // even when they travel in band, taken from the first key frame, so a test
  // can compare them with what a muxer extracted.
  std::vector<uint8_t> sps, pps;
  std::vector<EncodedPacket> packets;  // decode order
};

struct VideoOptions {
  int width = 320;
  int height = 240;
  int fps = 30;
  int frames = 30;
  // H.264: max consecutive B-frames (0 = none). With B-frames, pts != dts.
  int bFrames = 2;
  // Key frame interval. Scene-cut detection is off, so key frames fall on
  // exactly every gop-th frame in presentation order (H.264).
  int gop = 15;
  // H.264: repeat SPS/PPS in every key frame instead of a global header.
  bool inBandParameterSets = false;
  // H.264: false = Annex B start codes (what the host sends); true = 4-byte
  // big-endian length prefixes.
  bool lengthPrefixed = false;
  // H.264: at most this many bytes per slice NAL unit (0 = one slice per
  // picture).
  int sliceMaxSize = 0;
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

// Renders frame `index` of the test pattern as yuv420p into the given
// planes (strides in bytes). Exposed so tests can compare decoded pictures.
void DrawTestPicture(int index, int width, int height, uint8_t* y,
                     int yStride, uint8_t* u, int uStride, uint8_t* v,
                     int vStride);

struct EncodedAudio {
  AVCodecID codecId = AV_CODEC_ID_NONE;  // AAC or PCM_S16LE
  int sampleRate = 0;
  int channels = 0;
  // AAC AudioSpecificConfig, the bare 2 bytes for AAC-LC; empty for PCM.
  std::vector<uint8_t> config;
  // AAC: raw frames (no ADTS) of 1024 samples each. PCM: interleaved
  // s16le chunks. pts == dts, in 100-ns units.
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

// Interleaved s16le PCM of the same tones, `packets` chunks of
// `samplesPerPacket` samples per channel, time stamped like EncodeAac.
EncodedAudio MakePcmS16(int sampleRate, int channels, int samplesPerPacket,
                        int packets, int64_t firstPts = 0);

// The tone itself: `samples` interleaved samples per channel starting at
// sample `firstSample`. Channel c is a (440 * (c + 1)) Hz sine at half scale.
std::vector<int16_t> SineS16(int sampleRate, int channels,
                             int64_t firstSample, int samples);

// ---------------------------------------------------------------------------
// H.264 byte stream helpers.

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

// nal_unit_type of a NAL unit (without start code); -1 when empty.
int NalType(std::span<const uint8_t> nal);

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

// DecodeSamples with the H.264 decoder: `avcC` is the decoder configuration
// record and each sample carries 4-byte NAL lengths.
DecodeReport DecodeH264Samples(
    const std::vector<uint8_t>& avcC,
    const std::vector<std::vector<uint8_t>>& lengthPrefixedSamples);

// ---------------------------------------------------------------------------
// Reference files and the ffprobe CLI.

// Writes `video` and/or `audio` (either may be null) into `path` with
// FFmpeg's own muxer `format` ("mp4", "mov", ...), as a reference to set
// capmux's output against. The packets go in with `timeBase` when given
// (the muxer may still pick its own, e.g. the sample rate for audio), else
// with a 90 kHz (video) or sample-rate (audio) clock; H.264 goes in with
// Annex B or avcC extradata to match the packets' form. FFmpeg 5.1's "mp4"
// muxer refuses PCM; "mov" takes it. Returns false and sets `*error` on
// failure.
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
