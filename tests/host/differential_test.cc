// capmux against FFmpeg's own mov muxer. Each row feeds the same packets
// (the same bytes, 100-ns pts, dts and durations, the same codec
// configuration) through capmux's public interface ('CMP4') and through
// libavformat's "mov" muxer (its "mp4" mode for AV1 and Opus, which "mov"
// refuses; HEVC as 'hvc1'). Both files are read back by libavformat, whose
// mov demuxer applies the edit lists, and decoded by libavcodec: frame by
// frame in presentation order the pictures and the audio must be identical,
// and each must be presented at the same time relative to the file's
// earliest frame, within one tick of the coarser of the two tracks' time
// scales. GStreamer then plays both files as a second, independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "host/host_module.h"
#include "host/playback_check.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

constexpr int64_t kSecond = kHostTicksPerSecond;
constexpr int kFps = 30;
constexpr int kFrames = 45;  // 1.5 s of video
constexpr int kGop = 15;

// What one row feeds both muxers.
struct Input {
  std::optional<EncodedVideo> video;
  std::optional<EncodedAudio> audio;
  // The time base the packets go into FFmpeg's muxer with: capmux's own 100 ns,
  // except where a sample lasts longer than a 32-bit stts delta holds at
  // 10 MHz, which FFmpeg's muxer cannot write (it asserts).
  AVRational referenceTimeBase = kHostTimeBase;
  const char* referenceFormat = "mov";
};

EncodedVideo H264(int bFrames, int64_t firstPts = 0) {
  VideoOptions o;
  o.frames = kFrames;
  o.fps = kFps;
  o.gop = kGop;
  o.bFrames = bFrames;
  o.firstPts = firstPts;
  return EncodeH264(o);
}

// About 1.5 s of AAC, as long as the video.
EncodedAudio Aac(int sampleRate, int channels, int64_t firstPts = 0) {
  return EncodeAac(sampleRate, channels, (sampleRate * 3 / 2 + 1023) / 1024, firstPts);
}

EncodedVideo Hevc(int bFrames, bool inBand = false, bool hdr10 = false) {
  VideoOptions o;
  o.frames = kFrames;
  o.fps = kFps;
  o.gop = kGop;
  o.bFrames = bFrames;
  o.inBandParameterSets = inBand;
  o.hdr10 = hdr10;
  return EncodeHevc(o);
}

EncodedVideo Av1(bool inBand = false) {
  VideoOptions o;
  o.frames = kFrames;
  o.fps = kFps;
  o.gop = kGop;
  o.inBandParameterSets = inBand;
  return EncodeAv1(o);
}

// About 1.5 s of 20 ms Opus packets.
EncodedAudio Opus(int channels) { return EncodeOpus(channels, 75); }

// --- H.264 units of chosen sizes ---------------------------------------------

// A user data SEI unit of exactly `size` bytes. Its bytes hold no zero, so
// they need no emulation prevention and hide no start code.
std::vector<uint8_t> SeiNal(size_t size) {
  for (size_t payload = 16; payload + 4 <= size; ++payload) {
    if (payload + payload / 255 + 4 != size) continue;
    std::vector<uint8_t> nal{0x06, 0x05};  // SEI, user_data_unregistered
    nal.insert(nal.end(), payload / 255, 0xff);
    nal.push_back(static_cast<uint8_t>(payload % 255));
    for (size_t i = 0; i < payload; ++i) nal.push_back(static_cast<uint8_t>('A' + i % 26));
    nal.push_back(0x80);  // rbsp_trailing_bits
    return nal;
  }
  throw std::invalid_argument("no SEI unit is " + std::to_string(size) + " bytes");
}

// A filler data unit of exactly `size` (at least 2) bytes.
std::vector<uint8_t> FillerNal(size_t size) {
  std::vector<uint8_t> nal(size, 0xff);
  nal.front() = 0x0c;
  nal.back() = 0x80;
  return nal;
}

// Sizes of the units put in front of a picture. A 4-byte length of 256..511
// reads 00 00 01 xx, a start code; so do the others' neighbours.
constexpr size_t kLeadSizes[] = {256, 300, 384, 511, 65792, 65900, 66047};
// Sizes of the units put behind a picture's slices: from tiny to beyond 64 KiB.
constexpr size_t kTailSizes[] = {2, 3, 4, 5, 255, 256, 257, 400, 511, 512, 65535, 65792, 66000, 66047, 66048, 70000};

// libx264 in many small slices (no B-frames), each access unit given more
// units of chosen sizes: every other one an SEI unit in front, every one a
// filler unit behind its slices, and a 1-byte end-of-sequence unit before
// each key frame (once at the end of the packet before it, once at the start
// of the key frame's own). Annex B alternates 3- and 4-byte start codes.
EncodedVideo ChosenSizeUnits(bool lengthPrefixed) {
  static const EncodedVideo sliced = [] {
    VideoOptions o;
    o.frames = kFrames;
    o.fps = kFps;
    o.gop = kGop;
    o.bFrames = 0;
    o.sliceMaxSize = 300;
    return EncodeH264(o);
  }();
  EncodedVideo v = sliced;
  std::vector<std::vector<std::vector<uint8_t>>> units(v.packets.size());
  for (size_t i = 0; i < v.packets.size(); ++i) {
    for (auto nal : SplitAnnexB(v.packets[i].data)) units[i].emplace_back(nal.begin(), nal.end());
    if (i % 2 == 1) units[i].insert(units[i].begin(), SeiNal(kLeadSizes[i / 2 % std::size(kLeadSizes)]));
    units[i].push_back(FillerNal(kTailSizes[i % std::size(kTailSizes)]));
  }
  const std::vector<uint8_t> endOfSequence{0x0a};
  int keys = 0;
  for (size_t i = 1; i < v.packets.size(); ++i) {
    if (!v.packets[i].key) continue;
    if (keys++ % 2 == 0) {
      units[i - 1].push_back(endOfSequence);
    } else {
      units[i].insert(units[i].begin(), endOfSequence);
    }
  }
  for (size_t i = 0; i < v.packets.size(); ++i) {
    std::vector<uint8_t>& data = v.packets[i].data;
    data.clear();
    for (size_t n = 0; n < units[i].size(); ++n) {
      const std::vector<uint8_t>& unit = units[i][n];
      if (lengthPrefixed) {
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(unit.size() >> shift));
      } else {
        data.insert(data.end(), n % 2 == 0 ? std::initializer_list<uint8_t>{0, 0, 0, 1}
                                           : std::initializer_list<uint8_t>{0, 0, 1});
      }
      data.insert(data.end(), unit.begin(), unit.end());
    }
  }
  v.lengthPrefixed = lengthPrefixed;
  return v;
}

// --- The rows -----------------------------------------------------------------

struct DifferentialCase {
  const char* name;
  Input (*make)();
  // Codecs beyond H.264, MJPEG, AAC and PCM the row encodes: a row whose
  // codecs this FFmpeg build lacks (the Windows test build's) is skipped.
  AVCodecID video = AV_CODEC_ID_NONE;
  AVCodecID audio = AV_CODEC_ID_NONE;
};

Input VideoOnly(EncodedVideo video) { return {std::move(video), std::nullopt}; }
Input AudioOnly(EncodedAudio audio) { return {std::nullopt, std::move(audio)}; }

const DifferentialCase kCases[] = {
    // B-frames: the first frame presents at the audio's first pts.
    {"H264_BFrames_AAC", [] { return Input{H264(2), Aac(48000, 2)}; }},
    {"H264_NoBFrames_AAC", [] { return Input{H264(0), Aac(48000, 2)}; }},
    {"H264_ChosenUnitSizes_AnnexB", [] { return VideoOnly(ChosenSizeUnits(false)); }},
    {"H264_ChosenUnitSizes_LengthPrefixed", [] { return VideoOnly(ChosenSizeUnits(true)); }},
    {"MJPEG_PCM_48kHz_Stereo",
     [] {
       VideoOptions o;
       o.frames = kFrames;
       return Input{EncodeMjpeg(o), MakePcmS16(48000, 2, 1024, 70)};
     }},
    {"PCM_44kHz_Mono", [] { return AudioOnly(MakePcmS16(44100, 1, 1024, 65)); }},
    {"AAC_8kHz_Mono", [] { return AudioOnly(Aac(8000, 1)); }},
    {"AAC_22kHz_Stereo", [] { return AudioOnly(Aac(22050, 2)); }},
    {"AAC_32kHz_5_1", [] { return AudioOnly(Aac(32000, 6)); }},
    {"AAC_44kHz_Mono", [] { return AudioOnly(Aac(44100, 1)); }},
    {"AAC_48kHz_5_1", [] { return AudioOnly(Aac(48000, 6)); }},
    {"AAC_96kHz_Stereo", [] { return AudioOnly(Aac(96000, 2)); }},
    // The audio device started a second after the screen, or half a second
    // before it.
    {"AudioStarts1sAfterVideo", [] { return Input{H264(0), Aac(48000, 2, kSecond)}; }},
    {"AudioStarts500msBeforeVideo", [] { return Input{H264(0, kSecond / 2), Aac(48000, 2)}; }},
    // Variable frame rate: the screen did not change for ten minutes.
    {"VideoPausesFor600s",
     [] {
       EncodedVideo video = H264(0);
       for (size_t i = video.packets.size() / 2; i < video.packets.size(); ++i) {
         video.packets[i].pts += 600 * kSecond;
         video.packets[i].dts += 600 * kSecond;
       }
       return Input{std::move(video), std::nullopt, AVRational{1, 90000}};
     }},
    // HEVC and AV1 as software encoders give them (configuration apart) and
    // as GPU encoders do (parameter sets only in band, no configuration).
    {"HEVC_BFrames_AAC", [] { return Input{Hevc(2), Aac(48000, 2)}; }, AV_CODEC_ID_HEVC},
    {"HEVC_InBandOnly_Opus_Stereo", [] { return Input{Hevc(2, true), Opus(2), kHostTimeBase, "mp4"}; },
     AV_CODEC_ID_HEVC, AV_CODEC_ID_OPUS},
    {"HEVC_10bit_HDR10", [] { return VideoOnly(Hevc(0, false, true)); }, AV_CODEC_ID_HEVC},
    {"AV1_Opus_Mono", [] { return Input{Av1(), Opus(1), kHostTimeBase, "mp4"}; }, AV_CODEC_ID_AV1, AV_CODEC_ID_OPUS},
    {"AV1_InBandOnly",
     [] {
       Input in = VideoOnly(Av1(true));
       in.referenceFormat = "mp4";
       return in;
     },
     AV_CODEC_ID_AV1},
    {"Opus_Stereo",
     [] {
       Input in = AudioOnly(Opus(2));
       in.referenceFormat = "mp4";
       return in;
     },
     AV_CODEC_ID_NONE, AV_CODEC_ID_OPUS},
};

bool CanRun(const DifferentialCase& row) {
  for (const AVCodecID codec : {row.video, row.audio}) {
    if (codec != AV_CODEC_ID_NONE && (!CanEncode(codec) || !CanDecode(codec))) return false;
  }
  return true;
}

std::vector<HostStream> HostStreams(const Input& in) {
  std::vector<HostStream> streams;
  if (in.video) {
    streams.push_back(VideoStream(*in.video));
    if (in.video->codecId == AV_CODEC_ID_H264) {
      SetParameterSets(streams.back(), in.video->sps, in.video->pps);
    } else if (!in.video->extradata.empty()) {
      SetDecoderSpecificInfo(streams.back(), in.video->extradata);
    }
  }
  if (in.audio) {
    streams.push_back(AudioStream(*in.audio));
    if (!in.audio->config.empty()) SetDecoderSpecificInfo(streams.back(), in.audio->config);
  }
  return streams;
}

// --- The judges ------------------------------------------------------------------

struct Decoded {
  DecodeReport report;
  std::vector<DecodedStream> streams;
};

Decoded Decode(const std::string& path) {
  Decoded d;
  d.report = DecodeMediaFile(path, &d.streams);
  return d;
}

double Seconds(int64_t ts, AVRational tb) { return static_cast<double>(ts) * av_q2d(tb); }

// When the file's earliest decoded frame is presented, in seconds.
double Origin(const Decoded& d) {
  double origin = std::numeric_limits<double>::infinity();
  for (const DecodedStream& s : d.streams) {
    for (const DecodedFrame& f : s.frames) origin = std::min(origin, Seconds(f.pts, s.timeBase));
  }
  return origin;
}

// Every track holds the same sample bytes as FFmpeg's: H.264 as 4-byte
// length-prefixed units however it came, everything else as fed.
void ExpectSameSamples(const std::string& path, const std::string& referencePath, size_t streams) {
  const ReadFile file = ReadMediaFile(path);
  const ReadFile reference = ReadMediaFile(referencePath);
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_TRUE(reference.ok) << reference.error;
  ASSERT_EQ(file.streams.size(), streams);
  ASSERT_EQ(reference.streams.size(), streams);
  for (size_t s = 0; s < streams; ++s) {
    std::vector<const ReadPacket*> a, b;
    for (const ReadPacket& p : file.packets) {
      if (p.streamIndex == static_cast<int>(s)) a.push_back(&p);
    }
    for (const ReadPacket& p : reference.packets) {
      if (p.streamIndex == static_cast<int>(s)) b.push_back(&p);
    }
    if (a.size() == b.size()) {
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->data != b[i]->data) {
          const auto diff = std::mismatch(a[i]->data.begin(), a[i]->data.end(), b[i]->data.begin(), b[i]->data.end());
          ADD_FAILURE() << "stream " << s << " sample " << i << " (decode order) differs from FFmpeg's at byte "
                        << (diff.first - a[i]->data.begin()) << " of " << a[i]->data.size() << " ("
                        << b[i]->data.size() << " in FFmpeg's)";
          break;
        }
      }
    } else {
      // Raw audio is read back in chunks that need not match; its bytes must.
      std::vector<uint8_t> joinedA, joinedB;
      for (const ReadPacket* p : a) joinedA.insert(joinedA.end(), p->data.begin(), p->data.end());
      for (const ReadPacket* p : b) joinedB.insert(joinedB.end(), p->data.begin(), p->data.end());
      EXPECT_TRUE(joinedA == joinedB) << "stream " << s << ": " << a.size() << " samples, FFmpeg's " << b.size()
                                      << ", and their bytes differ";
    }
  }
}

// A small slack over one tick for the double arithmetic.
constexpr double kSlack = 1e-9;

// The same pictures and sounds at the same times, with every sample fed.
void ExpectSamePlayback(const Decoded& capmux, const Decoded& reference, const std::vector<HostStream>& fed) {
  ASSERT_TRUE(reference.report.ok) << "FFmpeg's own file: " << reference.report.error;
  EXPECT_TRUE(capmux.report.ok) << capmux.report.error;
  ASSERT_EQ(reference.streams.size(), fed.size());
  ASSERT_EQ(capmux.streams.size(), fed.size());
  const std::vector<int64_t> units = FedUnits(fed);
  const double capmuxOrigin = Origin(capmux);
  const double referenceOrigin = Origin(reference);
  for (size_t s = 0; s < fed.size(); ++s) {
    const DecodedStream& a = capmux.streams[s];
    const DecodedStream& b = reference.streams[s];
    const char* kind = fed[s].video() ? "video" : "audio";
    ASSERT_EQ(a.type, b.type) << "stream " << s;
    auto presented = [&](const DecodedStream& d) {
      int64_t n = 0;
      for (const DecodedFrame& f : d.frames) n += fed[s].video() ? 1 : f.samples;
      return n;
    };
    EXPECT_EQ(presented(b), units[s]) << kind << " units decoded from FFmpeg's own file";
    EXPECT_EQ(presented(a), units[s]) << kind << " units decoded";
    ASSERT_EQ(a.frames.size(), b.frames.size()) << kind << " frames decoded";
    // One tick of the coarser track time scale.
    const double tick = std::max(av_q2d(a.timeBase), av_q2d(b.timeBase)) + kSlack;
    for (size_t i = 0; i < a.frames.size(); ++i) {
      if (a.frames[i].md5 != b.frames[i].md5) {
        ADD_FAILURE() << kind << " frame " << i << " (presentation order) decodes differently";
        break;
      }
    }
    for (size_t i = 0; i < a.frames.size(); ++i) {
      const double got = Seconds(a.frames[i].pts, a.timeBase) - capmuxOrigin;
      const double want = Seconds(b.frames[i].pts, b.timeBase) - referenceOrigin;
      if (std::abs(got - want) > tick) {
        ADD_FAILURE() << kind << " frame " << i << " (presentation order) is presented at " << got
                      << " s, FFmpeg's own file at " << want << " s (from each file's earliest frame; one tick is "
                      << tick << " s)";
        break;
      }
    }
  }
}

using DifferentialTest = ::testing::TestWithParam<DifferentialCase>;

TEST_P(DifferentialTest, PlaysLikeFfmpegsOwnMovFile) {
  av_log_set_level(AV_LOG_ERROR);
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  TempDir dir;
  if (!CanRun(GetParam())) GTEST_SKIP() << "this FFmpeg build lacks the codec";
  const Input input = GetParam().make();
  const std::vector<HostStream> streams = HostStreams(input);

  const HostRecordingResult result =
      RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("capmux.mp4"), streams);
  ASSERT_EQ(result.open, S_OK);
  ASSERT_EQ(result.close, S_OK);
  std::string error;
  MuxOptions muxOptions;
  muxOptions.timeBase = input.referenceTimeBase;
  ASSERT_TRUE(MuxWithFfmpeg(dir.path("ffmpeg.mov"), input.referenceFormat, input.video ? &*input.video : nullptr,
                            input.audio ? &*input.audio : nullptr, muxOptions, &error))
      << error;
  EXPECT_TRUE(BoxTreeIsSound(dir.path("capmux.mp4")));
  // FFmpeg's own file keeps the walk honest.
  EXPECT_TRUE(BoxTreeIsSound(dir.path("ffmpeg.mov")));

  ExpectSameSamples(dir.path("capmux.mp4"), dir.path("ffmpeg.mov"), streams.size());
  const Decoded capmux = Decode(dir.path("capmux.mp4"));
  const Decoded reference = Decode(dir.path("ffmpeg.mov"));
  ExpectSamePlayback(capmux, reference, streams);
  // For the figures in docs/RELIABILITY.md.
  size_t compared = 0;
  for (const DecodedStream& s : reference.streams) compared += s.frames.size();
  RecordProperty("frames_compared", static_cast<int>(compared));

#if CAPMUX_TEST_GSTREAMER
  {
    SCOPED_TRACE("GStreamer, FFmpeg's own file");
    // Its edit list counts in milliseconds: Opus's loses up to one.
    ExpectGstPlayback(dir.path("ffmpeg.mov"), streams, 48);
  }
  {
    SCOPED_TRACE("GStreamer, capmux's file");
    ExpectGstPlayback(dir.path("capmux.mp4"), streams);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(SamePackets, DifferentialTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capmux::testing
