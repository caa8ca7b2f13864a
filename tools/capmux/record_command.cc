// capmux record: a synthetic screen recording through the module, packet by
// packet with 100-ns time stamps, as a capture host makes one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "args.h"
#include "commands.h"
#include "host_codecs.h"
#include "module.h"
#include "muxer_feed.h"
#include "platform.h"
#include "progress.h"
#include "synth/audio_encoder.h"
#include "synth/input_events.h"
#include "synth/video_encoder.h"
#include "tool_error.h"

namespace capmux::tool {

// Printed as is for help. The ranges it gives are the same as the k-constants below and the checks
// in ParseRecordOptions, so a change to one needs the others.
const char kRecordUsage[] =
    "usage: capmux record OUT [--seconds N] [--type CMP4|SMP4|WAV] [--video h264|hevc|av1]\n"
    "                         [--audio aac|opus|pcm] [--size WxH] [--fps N] [--realtime]\n"
    "                         [--parameter-sets apart|in-band]\n"
    "\n"
    "Records a synthetic screen recording through libcapmux: a moving, screen-like\n"
    "picture encoded to H.264 (libx264), HEVC (libx265) or AV1 (SVT-AV1, else\n"
    "libaom), a tone encoded to AAC, Opus (libopus) or PCM S16LE (WAV has PCM only\n"
    "and no video), and for SMP4 keyboard, mouse and marker events. The streams are\n"
    "handed over as a software encoding host does: H.264 'C264', HEVC 'C265', AV1\n"
    "'CAV1', each with its encoder's global header as the configuration; AAC\n"
    "'AAC ', Opus 'OPUS' (48000 Hz, 20 ms packets), PCM 'S16L'. With --parameter-sets\n"
    "in-band the video comes as a GPU encoder (NVENC) hands it over: 'N264', 'N265'\n"
    "or 'NAV1' with no configuration, the parameter sets only in the key frames.\n"
    "\n"
    "  --seconds N    length in seconds, above 0 up to 86400 (default 10; fractions allowed)\n"
    "  --type T       CMP4 (default), SMP4 (with input events) or WAV (audio only)\n"
    "  --video V      h264 (default), hevc or av1; not for WAV\n"
    "  --audio A      aac (default), opus or pcm; WAV takes pcm only\n"
    "  --size WxH     picture size, even numbers from 16x16 to 7680x4320 (default 1280x720)\n"
    "  --fps N        frames per second, 1 to 240 (default 30)\n"
    "  --realtime     hand packets over at the pace of a live capture, not as fast as possible\n"
    "  --parameter-sets P\n"
    "                 apart (default): the encoder's global header as the configuration;\n"
    "                 in-band: none, the parameter sets in every key frame; not for WAV\n"
    "\n"
    "Ctrl-C stops a recording early and still finishes the file.\n";

namespace {

// The audio is always 48000 Hz stereo; the audio stream description, the audio packet clock in
// RunRecord and the audio label all follow these two values.
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// Marks a stream with nothing left to send. As the largest int64_t it loses every std::min in the
// interleaving loop, and as WriteAll's default limit it never stops a write.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// What the options take, both ends included (the usage text says the same).
constexpr double kMaxSeconds = 24 * 3600;
// Checked by ParseInt in ParseRecordOptions, both ends allowed.
constexpr int kMinFps = 1, kMaxFps = 240;
// The width and height share the lower bound; evenness is checked separately after both are
// parsed.
constexpr int kMinSide = 16, kMaxWidth = 7680, kMaxHeight = 4320;

// One row per --video name. RunRecord uses `codec` for the encoder, `id` to look up the host
// codec's name and FourCC, and `inBandFourcc` with --parameter-sets in-band.
struct VideoChoice {
  const char* name;
  synth::VideoCodec codec;
  AVCodecID id;
  // NVENC's FourCC: a GPU encoder hands the parameter sets over in band.
  uint32_t inBandFourcc;
};
// Searched in order by ParseChoice; the first row is not the default, which comes from the
// value_or("h264") in ParseRecordOptions.
constexpr VideoChoice kVideoChoices[] = {
    {"h264", synth::VideoCodec::kH264, AV_CODEC_ID_H264, CaptureFourCC("N264")},
    {"hevc", synth::VideoCodec::kHevc, AV_CODEC_ID_HEVC, CaptureFourCC("N265")},
    {"av1", synth::VideoCodec::kAv1, AV_CODEC_ID_AV1, CaptureFourCC("NAV1")},
};

struct ParameterSetsChoice {
  const char* name;
  bool inBand;
};
// The default is "apart", set in ParseRecordOptions, not here.
constexpr ParameterSetsChoice kParameterSetsChoices[] = {{"apart", false}, {"in-band", true}};

struct AudioChoice {
  const char* name;
  synth::AudioCodec codec;
  AVCodecID id;
};
// For --type WAV, ParseRecordOptions lets only the "pcm" row through.
constexpr AudioChoice kAudioChoices[] = {
    {"aac", synth::AudioCodec::kAac, AV_CODEC_ID_AAC},
    {"opus", synth::AudioCodec::kOpus, AV_CODEC_ID_OPUS},
    {"pcm", synth::AudioCodec::kPcmS16, AV_CODEC_ID_PCM_S16LE},
};

// The row named `text`, or UsageError listing the names.
template <typename Choice, size_t N>
const Choice& ParseChoice(const std::string& option, const std::string& text, const Choice (&choices)[N]) {
  // The names are only needed for the error. They are built as the loop goes, so a match returns
  // before the list is complete.
  std::string names;
  for (size_t i = 0; i < N; ++i) {
    if (text == choices[i].name) return choices[i];
    // The separator is "" before the first name, " or " before the last and ", " otherwise. For
    // the three video rows this gives "h264, hevc or av1"; for the two parameter-set rows it gives
    // "apart or in-band".
    names += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + choices[i].name;
  }
  throw UsageError("--" + option + " must be " + names + ", not '" + text + "'");
}

// `video` and `audio` point into the static tables above, so they never dangle. After
// ParseRecordOptions both are set, video even for WAV, where it is never used for encoding.
struct RecordOptions {
  std::string output;
  double seconds = 10;
  uint32_t type = CaptureFourCC("CMP4");
  const VideoChoice* video = nullptr;
  const AudioChoice* audio = nullptr;
  int width = 1280, height = 720, fps = 30;
  bool realtime = false;
  bool inBand = false;
};

// The type is parsed before the codecs because WAV changes both the checks and the audio default.
RecordOptions ParseRecordOptions(const Args& args) {
  RecordOptions o;
  if (args.positionals().size() != 1) throw UsageError("record needs exactly one output file");
  o.output = CheckedPath(args.positionals()[0]);
  if (auto v = args.Value("seconds")) o.seconds = ParseSeconds("seconds", *v, 0, kMaxSeconds);
  if (auto v = args.Value("type")) o.type = ParseOutputType(*v, true);
  // WAV rejects the video-only options outright rather than ignoring them.
  const bool wav = o.type == CaptureFourCC("WAV ");
  if (wav && args.Value("video")) throw UsageError("--video does not go with --type WAV, which has no video");
  if (wav && args.Value("parameter-sets"))
    throw UsageError("--parameter-sets does not go with --type WAV, which has no video");
  // Parsed even for WAV, where it can only be the default and is not used.
  const std::string sets = args.Value("parameter-sets").value_or("apart");
  o.inBand = ParseChoice("parameter-sets", sets, kParameterSetsChoices).inBand;
  o.video = &ParseChoice("video", args.Value("video").value_or("h264"), kVideoChoices);
  // The default audio depends on the type: pcm for WAV, aac otherwise.
  const std::string audio = args.Value("audio").value_or(wav ? "pcm" : "aac");
  o.audio = &ParseChoice("audio", audio, kAudioChoices);
  if (wav && o.audio->codec != synth::AudioCodec::kPcmS16)
    throw UsageError("--type WAV takes --audio pcm only, not '" + audio + "'");
  if (auto v = args.Value("fps")) o.fps = ParseInt("fps", *v, kMinFps, kMaxFps);
  if (auto v = args.Value("size")) {
    // Splits at the first 'x': "1280x720" gives "1280" and "720".
    const size_t x = v->find('x');
    if (x == std::string::npos) throw UsageError("--size needs WxH, e.g. 1280x720, not '" + *v + "'");
    o.width = ParseInt("size", v->substr(0, x), kMinSide, kMaxWidth, "a width");
    o.height = ParseInt("size", v->substr(x + 1), kMinSide, kMaxHeight, "a height");
    // Evenness is checked only after both sides pass their range checks.
    if (o.width % 2 != 0 || o.height % 2 != 0) throw UsageError("--size needs even numbers, not '" + *v + "'");
  }
  o.realtime = args.Flag("realtime");
  return o;
}

// "video  HEVC 1280x720 30 fps"
std::string VideoLabel(const RecordOptions& o) {
  // FindHostCodec's result is dereferenced without a check, so every `id` in kVideoChoices must
  // have a host codec.
  return std::string("video  ") + FindHostCodec(o.video->id)->name + " " + std::to_string(o.width) + "x" +
         std::to_string(o.height) + " " + std::to_string(o.fps) + " fps";
}

// Writes the packets, but no more than `limit` into the stream: the AAC and
// Opus encoders' flush returns packets past the last input.
void WriteAll(MuxerFeed& feed, size_t stream, std::vector<synth::Packet>& packets, int64_t limit = kNever) {
  for (const synth::Packet& p : packets) {
    if (feed.streams()[stream]->samples >= limit) break;
    feed.Write(stream, p.data.data(), p.data.size(), p.pts, p.dts, p.duration, p.key);
  }
  packets.clear();
}

}  // namespace

// Parses the options, then opens the encoders, then builds the streams, then opens the feed. After
// that it interleaves video frames, audio packets and events by time stamp, flushes both encoders
// and closes the file.
int RunRecord(const Tokens& tokens) {
  const Args args(tokens, {{"seconds", true},
                           {"type", true},
                           {"video", true},
                           {"audio", true},
                           {"size", true},
                           {"fps", true},
                           {"realtime", false},
                           {"parameter-sets", true}});
  if (args.help()) {
    std::fputs(kRecordUsage, stdout);
    return 0;
  }
  const RecordOptions o = ParseRecordOptions(args);
  const bool wav = o.type == CaptureFourCC("WAV ");
  const bool events = o.type == CaptureFourCC("SMP4");
  // 100-ns ticks for the whole recording: 10 s gives 100,000,000, and 1.5 s gives 15,000,000.
  const int64_t durationTicks = std::llround(o.seconds * 1e7);
  const HostCodec& videoCodec = *FindHostCodec(o.video->id);
  const HostCodec& audioCodec = *FindHostCodec(o.audio->id);

  // The encoders open before the output is made: a build without one
  // refuses and leaves nothing behind.
  std::string error;
  synth::VideoEncoder video;
  synth::AudioEncoder audio;
  int frames = 0;
  if (!wav) {
    synth::VideoSettings vs;
    vs.codec = o.video->codec;
    vs.width = o.width;
    vs.height = o.height;
    vs.fps = o.fps;
    // A GOP of 2*fps frames, 60 at 30 fps, which is two seconds of picture.
    vs.gop = 2 * o.fps;
    vs.threads = 0;
    vs.inBandParameterSets = o.inBand;
    if (!video.Open(vs, error)) throw ToolError(std::string("cannot encode ") + videoCodec.name + ": " + error);
    // 10 s at 30 fps is 300 frames. 0.01 s at 30 fps rounds to 0 and is raised to 1, so a video
    // stream always gets a frame.
    frames = std::max(1, static_cast<int>(std::llround(o.seconds * o.fps)));
  }
  synth::AudioSettings as;
  as.codec = o.audio->codec;
  as.sampleRate = kSampleRate;
  as.channels = kChannels;
  if (!audio.Open(as, error)) throw ToolError(std::string("cannot encode ") + audioCodec.name + ": " + error);
  const int64_t audioPacketSamples = audio.samplesPerPacket();
  // With --seconds 10 this is 100,000,000 * 48000 / 10,000,000 = 480,000 samples per channel. The
  // product fits in int64_t even at 86400 s.
  const int64_t audioSamples = durationTicks * kSampleRate / 10'000'000;
  // Rounds up, so the last packet may run past the length. With 960-sample packets, 480,000
  // samples give 500 packets, and 480,001 give 501. There is always at least one packet.
  const int64_t audioPackets = std::max<int64_t>(1, (audioSamples + audioPacketSamples - 1) / audioPacketSamples);
  // Only SMP4 gets events. They are generated up front and, as the loop reads them, expected in
  // time order.
  const std::vector<synth::InputEvent> inputs =
      events ? synth::SyntheticEvents(o.width, o.height, o.fps, durationTicks) : std::vector<synth::InputEvent>{};
  // Only now, with every encoder open, is the output checked and made.
  CheckWritable(o.output);

  MuxerFeed feed(o.type, o.output);
  size_t videoStream = 0, audioStream = 0, firstEventStream = 0;
  if (!wav) {
    CaptureStreamDesc desc{};
    desc.kind = kCaptureStreamVideo;
    // In band, the NVENC FourCC from the table; otherwise the host codec's own.
    desc.fourcc = o.inBand ? o.video->inBandFourcc : videoCodec.fourcc;
    desc.width = static_cast<uint32_t>(o.width);
    desc.height = static_cast<uint32_t>(o.height);
    desc.frameRate = o.fps;
    desc.bitRate = 4'000'000;
    // Built in both cases but handed over only when `configured` is true. H.264 takes its SPS and
    // PPS separately; the other codecs take the encoder's global header whole.
    const CaptureCodecConfig config = o.video->codec == synth::VideoCodec::kH264
                                          ? CaptureH264Config(video.parameterSets().sps, video.parameterSets().pps)
                                          : CaptureDecoderConfig(video.config());
    // Without a global header (in band, or libaom's) the module takes the
    // configuration from the first key frame.
    const bool configured =
        !o.inBand && (o.video->codec == synth::VideoCodec::kH264 || !video.config().empty());
    // The returned index is what the loop's Write calls use for this stream.
    videoStream = feed.AddStream(desc, configured ? &config : nullptr, VideoLabel(o));
  }
  {
    const bool pcm = o.audio->codec == synth::AudioCodec::kPcmS16;
    CaptureStreamDesc desc{};
    desc.kind = kCaptureStreamAudio;
    desc.audioFourcc = audioCodec.fourcc;
    desc.sampleRate = kSampleRate;
    desc.channels = kChannels;
    // PCM's rate is exact: 48000 * 2 * 16 = 1,536,000 bit/s. The coded formats claim 128 kbit/s.
    desc.audioBitRate = pcm ? kSampleRate * kChannels * 16 : 128'000;
    const CaptureCodecConfig config = CaptureDecoderConfig(audio.config());
    // PCM gets no configuration.
    audioStream = feed.AddStream(desc, pcm ? nullptr : &config,
                                 std::string("audio  ") + audioCodec.name + " 48000 Hz stereo");
  }
  if (events) {
    // In the order of synth::EventKind.
    const uint32_t types[] = {CaptureFourCC("keyb"), CaptureFourCC("mice"), CaptureFourCC("mark")};
    for (const uint32_t type : types) {
      CaptureStreamDesc desc{};
      desc.kind = kCaptureStreamEvents;
      desc.fourcc = type;
      const size_t index = feed.AddStream(desc, nullptr, "events " + OutputTypeName(type));
      if (type == types[0]) firstEventStream = index;
    }
  }
  // Metadata and streams must all be set before Open.
  feed.SetMetaData("title", "capmux synthetic screen recording");
  feed.Open();

  // While this guard lives, Ctrl-C only sets Interrupted(). The loop checks it before each step,
  // then falls through to the flush and Close, so the file is still finished.
  const InterruptGuard interruptGuard;
  // The total is the requested length in seconds, the same scale as the loop's Update calls.
  ProgressBar progress("recording", static_cast<double>(durationTicks) / 1e7);
  const auto start = std::chrono::steady_clock::now();
  std::vector<synth::Packet> pending;
  int nextFrame = 0;
  int64_t nextAudio = 0;
  size_t nextEvent = 0;
  for (;;) {
    // Each stream's next time stamp is computed from its count, truncated to whole ticks. Frame 45
    // at 30 fps gives 45 * 10,000,000 / 30 = 15,000,000 (1.5 s). A finished stream gives kNever.
    const int64_t tVideo = nextFrame < frames ? int64_t{nextFrame} * 10'000'000 / o.fps : kNever;
    // Audio packet 10 of 960 samples gives 10 * 960 * 10,000,000 / 48000 = 2,000,000 (0.2 s).
    const int64_t tAudio =
        nextAudio < audioPackets ? nextAudio * audioPacketSamples * 10'000'000 / kSampleRate : kNever;
    const int64_t tEvent = nextEvent < inputs.size() ? inputs[nextEvent].pts : kNever;
    // The earliest of the three goes next. On a tie the if-chain below sends video first, then
    // audio, then the event.
    const int64_t now = std::min({tVideo, tAudio, tEvent});
    if (now == kNever || InterruptGuard::Interrupted()) break;
    // Ticks divided by 10 are microseconds, measured from the loop's start. As-fast-as-possible
    // mode skips the wait.
    if (o.realtime) std::this_thread::sleep_until(start + std::chrono::microseconds(now / 10));
    if (now == tVideo) {
      if (!video.EncodeNext(pending, error)) throw ToolError(std::string(videoCodec.name) + " encoder: " + error);
      // Video takes every packet the encoder returns; only audio is capped.
      WriteAll(feed, videoStream, pending);
      ++nextFrame;
    } else if (now == tAudio) {
      if (!audio.EncodeNext(pending, error)) throw ToolError(std::string(audioCodec.name) + " encoder: " + error);
      // Capped at audioPackets, so the audio stream never holds more packets than the length
      // called for.
      WriteAll(feed, audioStream, pending, audioPackets);
      ++nextAudio;
    } else {
      const synth::InputEvent& e = inputs[nextEvent++];
      // An event has no decode order of its own: its decode time is its presentation time, its
      // duration is 0 and it is never a key.
      feed.Write(firstEventStream + static_cast<size_t>(e.kind), e.payload.data(), e.payload.size(), e.pts, e.pts,
                 0, false);
    }
    // Progress follows the time stamp just sent, not the wall clock.
    progress.Update(static_cast<double>(now) / 1e7);
  }
  if (!wav) {
    // Only after the loop ends, whether it finished or was interrupted, are the encoders flushed
    // and their held-back packets written.
    if (!video.Finish(pending, error)) throw ToolError(std::string(videoCodec.name) + " encoder: " + error);
    WriteAll(feed, videoStream, pending);
  }
  if (!audio.Finish(pending, error)) throw ToolError(std::string(audioCodec.name) + " encoder: " + error);
  // The flush can return AAC and Opus packets past the last input; the cap drops them.
  WriteAll(feed, audioStream, pending, audioPackets);
  feed.Close();

  // The summary's wording tells whether Ctrl-C stopped the recording.
  feed.PrintSummary(InterruptGuard::Interrupted() ? "stopped early, recorded" : "recorded", OutputTypeName(o.type));
  return 0;
}

}  // namespace capmux::tool
