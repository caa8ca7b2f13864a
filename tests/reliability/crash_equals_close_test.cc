// Crash equals Close: a recording cut off by a crash and repaired is the
// recording Close would have written, minus only what never reached the disk.
//
// A differential property over random host call sequences. Each sequence is
// drawn from a seed and runs twice, in two folders set up alike (files of the
// user's, an earlier recording's side files and dumps):
//
// - once through Close, in this process;
// - once in a child process that is killed (SIGKILL) at a random file
//   operation (write, seek, sync, rename, removal) after the last packet's
//   bytes reached the output, or now and then soon after an earlier
//   packet's record reached the dump; CaptureFixMP4File then repairs what
//   is on disk.
//
// The two results must agree: the same tracks with the same codec
// configuration records, each repaired track the closed one's first samples
// (bytes, times, key flags) up to those whose dump records never reached the
// disk, both files read and decoded by FFmpeg and played by GStreamer at the
// same times, the same events with the same stream tags up to the whole
// records the side file held, and the same files left beside the output.
// A repair with nothing to make a recording of (no sample's record reached
// the disk, or video whose parameter sets never did) leaves every file as
// the kill left it instead.
// What never reached the disk is read off the disk after the kill: the
// records of the dump, the configurations of its newest whole header, the
// side file's records.
//
// CAPMUX_EQUALITY_SEED=N runs one sequence again, CAPMUX_EQUALITY_SEQUENCES=N
// runs N sequences instead of the usual number, CAPMUX_EQUALITY_KEEP_GOING=1
// goes on after a failure, CAPMUX_EQUALITY_KEEP=FOLDER keeps the files of a
// failing sequence there. A failure names its seed and
// the operation the child was killed at (which moves with the threads' timing).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "dump_reader.h"
#include "gst_playback.h"
#include "host/host_module.h"
#include "platform/file_faults.h"
#include "sequence_seeds.h"
#include "side_file_reader.h"
#include "temp_dir.h"
#include "test_log_capture.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFirstSeed = 20261214;
constexpr int kSequences = 160;
constexpr uint64_t kMediaStart = 36;  // ftyp, wide, then the mdat header
constexpr int64_t kSecond = kHostTicksPerSecond;

// ---------------------------------------------------------------------------
// The media, encoded once per process.

struct Media {
  EncodedVideo h264;  // B-frames
  EncodedVideo mjpeg;
  EncodedAudio aac;
  EncodedAudio pcm;
  // Each empty where this FFmpeg lacks the encoder.
  EncodedVideo hevc;        // B-frames, parameter sets only in the configuration
  EncodedVideo hevcInBand;  // B-frames, parameter sets only in front of each key frame
  EncodedVideo av1;         // a sequence header in the configuration and in each key frame
  EncodedAudio opus;
};

const Media& TestMedia() {
  static const Media media = [] {
    Media m;
    VideoOptions options;
    options.width = 192;
    options.height = 108;
    options.frames = 45;
    options.gop = 15;
    m.h264 = EncodeH264(options);
    if (CanEncode(AV_CODEC_ID_HEVC) && CanDecode(AV_CODEC_ID_HEVC)) {
      m.hevc = EncodeHevc(options);
      options.inBandParameterSets = true;
      m.hevcInBand = EncodeHevc(options);
      options.inBandParameterSets = false;
    }
    if (CanEncode(AV_CODEC_ID_AV1) && CanDecode(AV_CODEC_ID_AV1)) m.av1 = EncodeAv1(options);
    options.frames = 20;
    m.mjpeg = EncodeMjpeg(options);
    m.aac = EncodeAac(48000, 2, 70, 500'000);
    m.pcm = MakePcmS16(48000, 2, 1024, 70, 500'000);
    if (CanEncode(AV_CODEC_ID_OPUS) && CanDecode(AV_CODEC_ID_OPUS)) m.opus = EncodeOpus(2, 75, 500'000);
    return m;
  }();
  return media;
}

// ---------------------------------------------------------------------------
// A sequence's plan, drawn from its seed before anything runs.

// kHevc: the parameter sets come only in the configuration, which the host
// gives; kHevcInBand: only in front of each key frame, and the host gives
// none (the record comes from the first key frame). kAv1: a configuration
// given or not; its key frames carry their sequence header either way.
enum class Codec { kH264, kMjpeg, kAac, kPcm, kKeyb, kMice, kMark, kHevc, kHevcInBand, kAv1, kOpus };

bool IsEvents(Codec c) { return c == Codec::kKeyb || c == Codec::kMice || c == Codec::kMark; }
bool NeedsDecoderConfig(Codec c) {
  return c == Codec::kH264 || c == Codec::kAac || c == Codec::kHevc || c == Codec::kOpus;
}
// Video a repair cannot describe without the configuration: no parameter
// sets in band.
bool ConfigOnlyVideo(Codec c) { return c == Codec::kH264 || c == Codec::kHevc; }

// Whether this FFmpeg build encodes and decodes the codec.
bool Available(Codec c) {
  const Media& media = TestMedia();
  switch (c) {
    case Codec::kHevc: return !media.hevc.packets.empty();
    case Codec::kHevcInBand: return !media.hevcInBand.packets.empty();
    case Codec::kAv1: return !media.av1.packets.empty();
    case Codec::kOpus: return !media.opus.packets.empty();
    default: return true;
  }
}

// What one configuration handed to AddStream or SetCodecConfig holds.
enum class ConfigForm {
  kComplete,    // H.264: SPS and PPS; AAC: its AudioSpecificConfig; HEVC: the encoder's
                // VPS, SPS, PPS and SEI; AV1: its sequence header; Opus: its OpusHead
  kIncomplete,  // H.264: an SPS without a PPS; AAC and Opus: no bytes; HEVC: VPS and SPS
  kTagOnly,     // kind 0: nothing but the stream tag
};

struct ConfigGiven {
  ConfigForm form;
  uint32_t tag;
};

struct StreamPlan {
  Codec codec;
  std::optional<ConfigGiven> atAddStream;
};

enum class Op { kSetCodecConfig, kOpen, kWrite, kClose };

struct Step {
  Op op;
  size_t stream = 0;   // kSetCodecConfig
  ConfigGiven config{};  // kSetCodecConfig
  size_t packets = 0;  // kWrite: how many of the host's packets go next
};

struct Leftovers {
  bool userStemSideFile = false;      // take.exf is a file of the user's
  bool earlierStemSideFile = false;   // take.exf is an earlier recording's side file
  bool earlierAlternateSideFile = false;  // take.mp4.exf likewise
  bool staleDump = false;             // take.mp4.midx of an earlier recording
  bool staleFreshDump = false;        // take.mp4.midx.new of an earlier recording
};

struct TimePlan {
  double pauseAt = -1;  // fraction of the recording; -1: no pause
  int64_t pause = 0;    // 100-ns ticks
  int stepStream = -1;  // a stream whose clock steps forward
  double stepAt = 0;
  int64_t step = 0;
};

struct Plan {
  std::string name;  // of a fixed plan; random ones are named by their seed
  uint32_t seed = 0;
  bool smp4 = false;
  std::vector<StreamPlan> streams;
  std::vector<Step> steps;
  Leftovers leftovers;
  TimePlan time;
  // Video packets the host hides (kCapturePacketHidden), as a cut does: at
  // the start and at the end.
  int hiddenAtStart = 0, hiddenAtEnd = 0;
  // The kill counts from when the records of the first armAfter packets
  // handed over (events aside) reached the dump; SIZE_MAX: from when the
  // last packet's bytes reached the output.
  size_t armAfter = SIZE_MAX;
  int killAt = 0;  // file operations after then
  // Or: the first operation of this kind after then.
  std::optional<platform::FileOperation> killAtFirst;
};

const char* CodecName(Codec c) {
  static const char* const kNames[] = {"H264", "MJPEG", "AAC", "PCM", "keyb", "mice",
                                       "mark", "HEVC", "HEVC in band", "AV1", "Opus"};
  return kNames[static_cast<int>(c)];
}

std::string Describe(const ConfigGiven& c) {
  static const char* const kForms[] = {"complete", "incomplete", "tag only"};
  return std::string(kForms[static_cast<int>(c.form)]) + " tag " + std::to_string(c.tag);
}

std::string Describe(const Plan& plan) {
  std::ostringstream out;
  if (plan.name.empty()) {
    out << "seed " << plan.seed << " (CAPMUX_EQUALITY_SEED=" << plan.seed << ")";
  } else {
    out << plan.name;
  }
  out << ": " << (plan.smp4 ? "SMP4" : "CMP4");
  if (plan.killAtFirst) {
    static const char* const kOperations[] = {"write", "seek", "sync", "rename", "removal"};
    out << ", killed at the first " << kOperations[static_cast<int>(*plan.killAtFirst)];
  } else {
    out << ", killed at operation " << plan.killAt;
  }
  if (plan.armAfter == SIZE_MAX) {
    out << " after the media data was written";
  } else {
    out << " after the records of the first " << plan.armAfter << " packets reached the dump";
  }
  out << "\n  streams:";
  for (size_t i = 0; i < plan.streams.size(); ++i) {
    out << " [" << i << "] " << CodecName(plan.streams[i].codec);
    if (plan.streams[i].atAddStream) out << " (" << Describe(*plan.streams[i].atAddStream) << ")";
  }
  const Leftovers& l = plan.leftovers;
  out << "\n  beside it:" << (l.userStemSideFile ? " take.exf of the user's;" : "")
      << (l.earlierStemSideFile ? " an earlier take.exf;" : "")
      << (l.earlierAlternateSideFile ? " an earlier take.mp4.exf;" : "") << (l.staleDump ? " a stale dump;" : "")
      << (l.staleFreshDump ? " a stale take.mp4.midx.new;" : "");
  if (plan.time.pauseAt >= 0) out << "\n  pause of " << plan.time.pause / kSecond << " s at " << plan.time.pauseAt;
  if (plan.hiddenAtStart + plan.hiddenAtEnd > 0) {
    out << "\n  video hidden: " << plan.hiddenAtStart << " packets at the start, " << plan.hiddenAtEnd << " at the end";
  }
  if (plan.time.stepStream >= 0) {
    out << "\n  stream " << plan.time.stepStream << " steps " << plan.time.step / 10000 << " ms at " << plan.time.stepAt;
  }
  out << "\n  steps:";
  for (const Step& s : plan.steps) {
    switch (s.op) {
      case Op::kSetCodecConfig: out << " SetCodecConfig(" << s.stream << ", " << Describe(s.config) << ");"; break;
      case Op::kOpen: out << " Open;"; break;
      case Op::kWrite: out << (s.packets == SIZE_MAX ? std::string(" Write the rest;") : " Write " + std::to_string(s.packets) + ";"); break;
      case Op::kClose: out << " Close;"; break;
    }
  }
  return out.str();
}

Plan MakePlan(uint32_t seed) {
  std::mt19937 rng(seed);
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  auto fraction = [&] { return std::uniform_real_distribution<double>(0.05, 0.95)(rng); };

  Plan plan;
  plan.seed = seed;
  plan.smp4 = chance(0.7);
  auto stream = [](Codec codec) { return StreamPlan{codec, std::nullopt}; };
  // Picks by weight; a codec this FFmpeg build lacks gives way to the first.
  auto pick = [&](std::initializer_list<std::pair<Codec, double>> weighted) {
    std::vector<double> weights;
    for (const auto& [codec, weight] : weighted) weights.push_back(weight);
    const Codec c = (weighted.begin() + std::discrete_distribution<size_t>(weights.begin(), weights.end())(rng))->first;
    return Available(c) ? c : weighted.begin()->first;
  };
  // H.264 and AAC stay the most drawn: the new codecs take a third of the
  // video and a quarter of the audio.
  if (chance(0.85)) {
    plan.streams.push_back(stream(pick({{Codec::kH264, 0.5},
                                        {Codec::kMjpeg, 0.17},
                                        {Codec::kHevc, 0.11},
                                        {Codec::kHevcInBand, 0.11},
                                        {Codec::kAv1, 0.11}})));
  }
  if (plan.streams.empty() || chance(0.75)) {
    plan.streams.push_back(stream(pick({{Codec::kAac, 0.45}, {Codec::kPcm, 0.3}, {Codec::kOpus, 0.25}})));
  }
  static const Codec kEventCodecs[] = {Codec::kKeyb, Codec::kMice, Codec::kMark};
  for (int i = uniform(0, 2); i > 0; --i) plan.streams.push_back(stream(kEventCodecs[uniform(0, 2)]));
  std::shuffle(plan.streams.begin(), plan.streams.end(), rng);

  auto tag = [&] { return static_cast<uint32_t>(chance(0.3) ? 0 : uniform(1, 9)); };
  // Per stream, the configurations the host gives, in order: a codec that
  // needs one gets a complete one somewhere, perhaps after an incomplete
  // one, perhaps again; any stream may get a bare tag.
  std::vector<std::vector<ConfigGiven>> given(plan.streams.size());
  for (size_t s = 0; s < plan.streams.size(); ++s) {
    std::vector<ConfigGiven>& list = given[s];
    if (NeedsDecoderConfig(plan.streams[s].codec)) {
      if (chance(0.25)) list.push_back({ConfigForm::kIncomplete, tag()});
      if (chance(0.2)) list.push_back({ConfigForm::kTagOnly, tag()});
      list.push_back({ConfigForm::kComplete, tag()});
      if (chance(0.25)) list.push_back({chance(0.5) ? ConfigForm::kComplete : ConfigForm::kIncomplete, tag()});
      if (chance(0.15)) list.push_back({ConfigForm::kTagOnly, tag()});
    } else if (plan.streams[s].codec == Codec::kAv1 && chance(0.6)) {
      if (chance(0.2)) list.push_back({ConfigForm::kTagOnly, tag()});
      list.push_back({ConfigForm::kComplete, tag()});
      if (chance(0.15)) list.push_back({ConfigForm::kTagOnly, tag()});
    } else {
      for (int i = uniform(0, 2); i > 0; --i) list.push_back({ConfigForm::kTagOnly, tag()});
    }
    if (!list.empty() && chance(0.5)) {
      plan.streams[s].atAddStream = list.front();
      list.erase(list.begin());
    }
  }

  // Where each remaining configuration goes: before Open, between chunks of
  // packets, or after the last packet.
  const int chunks = uniform(1, 4);
  std::vector<std::vector<Step>> slots(static_cast<size_t>(chunks) + 2);  // 0: before Open; chunks + 1: after the last
  for (size_t s = 0; s < given.size(); ++s) {
    int slot = 0;
    for (const ConfigGiven& c : given[s]) {
      slot = uniform(slot, chunks + 1);
      slots[static_cast<size_t>(slot)].push_back({Op::kSetCodecConfig, s, c});
    }
  }
  size_t total = 0;
  const Media& media = TestMedia();
  for (const StreamPlan& s : plan.streams) {
    switch (s.codec) {
      case Codec::kH264: total += media.h264.packets.size(); break;
      case Codec::kMjpeg: total += media.mjpeg.packets.size(); break;
      case Codec::kAac: total += media.aac.packets.size(); break;
      case Codec::kPcm: total += media.pcm.packets.size(); break;
      case Codec::kHevc: total += media.hevc.packets.size(); break;
      case Codec::kHevcInBand: total += media.hevcInBand.packets.size(); break;
      case Codec::kAv1: total += media.av1.packets.size(); break;
      case Codec::kOpus: total += media.opus.packets.size(); break;
      default: total += 8; break;
    }
  }
  for (Step& s : slots[0]) plan.steps.push_back(s);
  plan.steps.push_back({Op::kOpen});
  size_t written = 0;
  for (int c = 1; c <= chunks; ++c) {
    for (Step& s : slots[static_cast<size_t>(c)]) plan.steps.push_back(s);
    // The last chunk hands over whatever is left.
    const size_t packets = c == chunks ? SIZE_MAX : std::min(total - written, size_t(uniform(0, int(total))));
    plan.steps.push_back({Op::kWrite, 0, {}, packets});
    written += packets;
  }
  for (Step& s : slots.back()) plan.steps.push_back(s);
  plan.steps.push_back({Op::kClose});

  Leftovers& l = plan.leftovers;
  const int stem = uniform(0, 2);
  l.userStemSideFile = stem == 1;
  l.earlierStemSideFile = stem == 2;
  l.earlierAlternateSideFile = chance(0.4);
  l.staleDump = chance(0.3);
  l.staleFreshDump = chance(0.3);

  if (chance(0.3)) {
    plan.time.pauseAt = fraction();
    static const int64_t kPauses[] = {2 * kSecond, 300 * kSecond, 13 * 3600 * kSecond};
    plan.time.pause = kPauses[uniform(0, 2)];
  }
  if (chance(0.3)) {
    plan.time.stepStream = uniform(0, static_cast<int>(plan.streams.size()) - 1);
    plan.time.stepAt = fraction();
    plan.time.step = uniform(5, 300) * 10000;
  }
  if (chance(0.15)) {
    plan.hiddenAtStart = uniform(0, 4);
    plan.hiddenAtEnd = uniform(0, 3);
  }
  // Most of what happens after the media data is written happens soon
  // after: a batch's records, a dump written anew, the finish.
  plan.killAt = chance(0.6) ? uniform(0, 8) : uniform(0, 60);
  // Now and then the kill comes in the middle of the recording instead,
  // within the next few batches.
  if (chance(0.15)) {
    plan.armAfter = static_cast<size_t>(uniform(1, static_cast<int>(total) - 1));
    plan.killAt = uniform(0, 12);
  }
  return plan;
}

// ---------------------------------------------------------------------------
// What the host hands over for a plan: the streams with their packets, times
// moved by the plan's pause and step, and the configurations' bytes.

struct HostSide {
  std::vector<HostStream> streams;
  std::vector<std::pair<size_t, size_t>> order;  // the host's order of all packets
  Bytes sps, pps, aacConfig;
  Bytes hevcConfig;      // Annex B VPS, SPS, PPS and SEI, as the encoder gave them
  Bytes hevcIncomplete;  // Annex B VPS and SPS
  Bytes av1Config, opusHead;
  Bytes noBytes;
};

// The decoder-specific bytes of a complete kind 2 configuration.
const Bytes& CompleteConfigBytes(const HostSide& host, Codec codec) {
  switch (codec) {
    case Codec::kAac: return host.aacConfig;
    case Codec::kHevc: return host.hevcConfig;
    case Codec::kAv1: return host.av1Config;
    case Codec::kOpus: return host.opusHead;
    default: return host.noBytes;
  }
}

CaptureCodecConfig MakeConfig(const HostSide& host, Codec codec, const ConfigGiven& given) {
  CaptureCodecConfig config;
  config.streamTag = given.tag;
  if (given.form == ConfigForm::kTagOnly) return config;  // kind 0
  if (codec == Codec::kH264) {
    return CaptureH264Config(host.sps, given.form == ConfigForm::kComplete ? host.pps : host.noBytes, given.tag);
  }
  if (given.form == ConfigForm::kComplete) return CaptureDecoderConfig(CompleteConfigBytes(host, codec), given.tag);
  return CaptureDecoderConfig(codec == Codec::kHevc ? host.hevcIncomplete : host.noBytes, given.tag);
}

Bytes AnnexB(std::initializer_list<const Bytes*> units) {
  Bytes out;
  for (const Bytes* unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit->begin(), unit->end());
  }
  return out;
}

void MoveTimes(HostStream& s, int64_t from, int64_t by) {
  for (EncodedPacket& p : s.packets) {
    // Video moves from a decoded picture on, so that no picture is shown
    // before one decoded earlier.
    if ((s.video() ? p.dts : p.pts) >= from) {
      p.pts += by;
      p.dts += by;
    }
  }
}

std::unique_ptr<HostSide> MakeHostSide(const Plan& plan) {
  const Media& media = TestMedia();
  auto host = std::make_unique<HostSide>();
  host->sps = media.h264.sps;
  host->pps = media.h264.pps;
  host->aacConfig = media.aac.config;
  host->hevcConfig = media.hevc.extradata;
  host->hevcIncomplete = AnnexB({&media.hevc.vps, &media.hevc.sps});
  host->av1Config = media.av1.extradata;
  host->opusHead = media.opus.config;
  int64_t begin = INT64_MAX, end = INT64_MIN;
  for (const StreamPlan& p : plan.streams) {
    HostStream s;
    switch (p.codec) {
      case Codec::kH264: s = H264Stream(media.h264); break;
      case Codec::kMjpeg: s = MjpegStream(media.mjpeg); break;
      case Codec::kAac: s = AudioStream(media.aac); break;
      case Codec::kPcm: s = AudioStream(media.pcm); break;
      case Codec::kHevc: s = VideoStream(media.hevc); break;
      case Codec::kHevcInBand: s = VideoStream(media.hevcInBand); break;
      case Codec::kAv1: s = VideoStream(media.av1); break;
      case Codec::kOpus: s = AudioStream(media.opus); break;
      default: break;
    }
    for (const EncodedPacket& packet : s.packets) {
      begin = std::min(begin, packet.dts);
      end = std::max(end, packet.pts);
    }
    host->streams.push_back(std::move(s));
  }
  // Events every 180 ms over the media's span, each stream a little apart.
  uint32_t eventStream = 0;
  for (size_t i = 0; i < plan.streams.size(); ++i) {
    if (!IsEvents(plan.streams[i].codec)) continue;
    std::vector<int64_t> times;
    for (int64_t t = begin + eventStream * 300'000; t < end; t += 1'800'000) times.push_back(t);
    HostStream s = EventStream("keyb", times);
    if (plan.streams[i].codec == Codec::kMice) s.desc.fourcc = CaptureFourCC("mice");
    if (plan.streams[i].codec == Codec::kMark) s.desc.fourcc = CaptureFourCC("mark");
    for (EncodedPacket& p : s.packets) p.data.push_back(static_cast<uint8_t>('A' + eventStream));
    host->streams[i] = std::move(s);
    ++eventStream;
  }
  const auto at = [&](double f) { return begin + static_cast<int64_t>(f * static_cast<double>(end - begin)); };
  // Video can pause only where no picture decoded before is shown after: at
  // a key frame (the first excepted); the fraction picks one.
  auto keyFrameAt = [](const HostStream& s, double f) -> std::optional<int64_t> {
    std::vector<int64_t> keys;
    for (size_t i = 1; i < s.packets.size(); ++i) {
      if (s.packets[i].key) keys.push_back(s.packets[i].dts);
    }
    if (keys.empty()) return std::nullopt;
    return keys[std::min(keys.size() - 1, static_cast<size_t>(f * static_cast<double>(keys.size())))];
  };
  if (plan.time.pauseAt >= 0) {
    // A pause stops every stream at once.
    int64_t from = at(plan.time.pauseAt);
    for (const HostStream& s : host->streams) {
      if (s.video()) from = keyFrameAt(s, plan.time.pauseAt).value_or(INT64_MAX);
    }
    for (HostStream& s : host->streams) MoveTimes(s, from, plan.time.pause);
  }
  if (plan.time.stepStream >= 0) {
    HostStream& s = host->streams[static_cast<size_t>(plan.time.stepStream)];
    const int64_t from = s.video() ? keyFrameAt(s, plan.time.stepAt).value_or(INT64_MAX) : at(plan.time.stepAt);
    MoveTimes(s, from, plan.time.step);
  }
  for (size_t i = 0; i < plan.streams.size(); ++i) {
    if (plan.streams[i].atAddStream) {
      host->streams[i].config = MakeConfig(*host, plan.streams[i].codec, *plan.streams[i].atAddStream);
      host->streams[i].hasConfig = true;
    }
  }
  host->order = HostOrder(host->streams);
  return host;
}

// The bytes each media packet becomes in the media data: H.264 and HEVC
// length-prefixed, AV1 without its temporal delimiters.
Bytes StoredBytes(const HostStream& s, const EncodedPacket& p) {
  if (!s.video()) return p.data;
  if (s.desc.fourcc == CaptureFourCC("C264") || s.desc.fourcc == CaptureFourCC("C265")) {
    return AnnexBToLengthPrefixed(p.data);
  }
  if (s.desc.fourcc != CaptureFourCC("CAV1")) return p.data;
  const std::optional<std::vector<Obu>> obus = SplitObus(p.data);
  if (!obus) return p.data;
  Bytes stored;
  const uint8_t* from = p.data.data();  // the OBU's header
  for (const Obu& obu : *obus) {
    const uint8_t* end = obu.payload.data() + obu.payload.size();
    if (obu.type != kObuTemporalDelimiter) stored.insert(stored.end(), from, end);
    from = end;
  }
  return stored;
}

// ---------------------------------------------------------------------------
// The folder before the recording: files of the user's and an earlier
// recording's leftovers, the same in both runs.

void PutWord(Bytes& out, uint32_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

void PutWord64(Bytes& out, uint64_t value) {
  PutWord(out, static_cast<uint32_t>(value));
  PutWord(out, static_cast<uint32_t>(value >> 32));
}

// A side file an earlier recording of the same streams left when it was
// cut off: its header, then a few records of its own events.
Bytes EarlierSideFile(const std::vector<HostStream>& streams, uint8_t mark) {
  Bytes out = {'C', 'P', 'T', 'F'};
  std::vector<uint32_t> ids;
  uint32_t events = 0, media = 0;
  for (const HostStream& s : streams) ids.push_back(s.desc.kind == kCaptureStreamEvents ? 256 + events++ : media++);
  PutWord(out, events);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].desc.kind != kCaptureStreamEvents) continue;
    PutWord(out, ids[i]);
    PutWord(out, streams[i].desc.fourcc);
    PutWord(out, 0);
  }
  PutWord(out, static_cast<uint32_t>(streams.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    PutWord(out, ids[i]);
    PutWord(out, streams[i].hasConfig ? streams[i].config.streamTag : 0);
  }
  PutWord64(out, 0);
  PutWord(out, 0);
  PutWord(out, CaptureFourCC("EXID"));
  PutWord(out, 0);
  if (events == 0) return out;
  for (int r = 0; r < 3; ++r) {
    const Bytes payload = {'o', 'l', 'd', mark, static_cast<uint8_t>(r)};
    out.push_back(0xAF);
    PutWord(out, 256);
    PutWord(out, 0);
    PutWord64(out, out.size() + 24);  // the payload, 33 bytes after the record's start
    PutWord64(out, static_cast<uint64_t>(r) * 1'000'000);
    PutWord(out, static_cast<uint32_t>(payload.size()));
    PutWord(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0xDF);
  }
  return out;
}

// The header of a dump an earlier recording of the same streams wrote, with
// stream tags of its own.
Bytes EarlierDump(const HostSide& host) {
  const char* magic = "mp4.dump.0.0.0.1";
  Bytes out(magic, magic + 16);
  PutWord(out, static_cast<uint32_t>(host.streams.size()));
  for (const HostStream& s : host.streams) {
    const auto* desc = reinterpret_cast<const uint8_t*>(&s.desc);
    out.insert(out.end(), desc, desc + sizeof s.desc);
    const bool h264 = s.video() && s.desc.fourcc == CaptureFourCC("C264");
    const Bytes* decoderSpecific = nullptr;
    if (s.desc.audioFourcc == CaptureFourCC("AAC ")) decoderSpecific = &host.aacConfig;
    if (s.desc.audioFourcc == CaptureFourCC("OPUS")) decoderSpecific = &host.opusHead;
    if (s.video() && s.desc.fourcc == CaptureFourCC("CAV1")) decoderSpecific = &host.av1Config;
    if (s.video() && s.desc.fourcc == CaptureFourCC("C265") && s.hasConfig) decoderSpecific = &host.hevcConfig;
    PutWord(out, h264 ? 1 : decoderSpecific != nullptr ? 2 : 0);
    PutWord(out, 77);
    if (h264) {
      PutWord(out, static_cast<uint32_t>(host.sps.size()));
      out.insert(out.end(), host.sps.begin(), host.sps.end());
      PutWord(out, static_cast<uint32_t>(host.pps.size()));
      out.insert(out.end(), host.pps.begin(), host.pps.end());
    } else if (decoderSpecific != nullptr) {
      PutWord(out, static_cast<uint32_t>(decoderSpecific->size()));
      out.insert(out.end(), decoderSpecific->begin(), decoderSpecific->end());
    }
  }
  return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(PathFromUtf8(path), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SetUpFolder(const TempDir& dir, const Plan& plan, const HostSide& host) {
  std::mt19937 rng(plan.seed ^ 0x5EEDu);
  Bytes note(100);
  for (uint8_t& b : note) b = static_cast<uint8_t>(rng());
  WriteFile(dir.path("notes.txt"), note);
  const Leftovers& l = plan.leftovers;
  if (l.userStemSideFile) WriteFile(dir.path("take.exf"), Bytes(note.begin(), note.begin() + 64));
  if (l.earlierStemSideFile) WriteFile(dir.path("take.exf"), EarlierSideFile(host.streams, 's'));
  if (l.earlierAlternateSideFile) WriteFile(dir.path("take.mp4.exf"), EarlierSideFile(host.streams, 'a'));
  if (l.staleDump) WriteFile(dir.path("take.mp4.midx"), EarlierDump(host));
  if (l.staleFreshDump) WriteFile(dir.path("take.mp4.midx.new"), EarlierDump(host));
}

// Every file beside the output, by name, with its bytes.
std::map<std::string, Bytes> FilesBeside(const TempDir& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(dir.path("")))) {
    const std::string name = Utf8Of(entry.path().filename());
    if (name != "take.mp4") files[name] = ReadFileBytes(Utf8Of(entry.path()));
  }
  return files;
}

// ---------------------------------------------------------------------------
// Running a plan's calls.

// Shared with the child: where it got to, as it is killed.
struct ChildProgress {
  std::atomic<int> stepsDone{0};     // steps of the plan that returned
  std::atomic<bool> armed{false};    // the media data was all written
  std::atomic<int> operations{0};    // file operations since then
  std::atomic<bool> finished{false}; // it ran to its end without being killed
};

ChildProgress* progress = nullptr;
int killAt = 0;
std::optional<platform::FileOperation> killAtFirst;

int KillAtOperation(platform::FileOperation operation, void*) {
  if (!progress->armed.load()) return 0;
  if (killAtFirst ? operation == *killAtFirst : progress->operations.fetch_add(1) >= killAt) raise(SIGKILL);
  return 0;
}

// Runs the plan's calls through the module linked into the test. With
// armAfterMedia, once the last packet is handed over, waits until the output
// holds every byte of the media data, then lets the kill hook count; or,
// with the plan's armAfter, once that many are, waits until the dump holds
// their records.
void RunCalls(const Plan& plan, const HostSide& host, const TempDir& dir, bool armAfterMedia,
              std::atomic<int>* stepsDone, HRESULT* closeResult) {
  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC(plan.smp4 ? "SMP4" : "CMP4"), dir.wpath("take.mp4"));
  if (muxer == nullptr) return;
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : host.streams) {
    ICaptureESStream* handle = nullptr;
    muxer->AddStream(&s.desc, s.hasConfig ? &s.config : nullptr, &handle);
    handles.push_back(handle);
  }
  uint64_t mediaBytes = 0;
  for (const auto& [s, p] : host.order) {
    if (host.streams[s].desc.kind != kCaptureStreamEvents) {
      mediaBytes += StoredBytes(host.streams[s], host.streams[s].packets[p]).size();
    }
  }
  const std::string path = dir.path("take.mp4");
  auto armWhenRecorded = [&](size_t handedOver) {
    size_t media = 0;
    for (size_t i = 0; i < handedOver; ++i) media += host.streams[host.order[i].first].desc.kind != kCaptureStreamEvents;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<Dump> dump = ParseDump(ReadFileBytes(path + ".midx"));
      if (dump && dump->records.size() >= media) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    progress->armed = true;
  };
  size_t next = 0;
  for (const Step& step : plan.steps) {
    switch (step.op) {
      case Op::kSetCodecConfig: {
        const CaptureCodecConfig config = MakeConfig(host, plan.streams[step.stream].codec, step.config);
        handles[step.stream]->SetCodecConfig(&config);
        break;
      }
      case Op::kOpen:
        muxer->Open();
        break;
      case Op::kWrite:
        for (size_t i = 0; i < step.packets && next < host.order.size(); ++i, ++next) {
          const auto [s, p] = host.order[next];
          const HostStream& stream = host.streams[s];
          const bool hidden = stream.video() && (p < static_cast<size_t>(plan.hiddenAtStart) ||
                                                 p + plan.hiddenAtEnd >= stream.packets.size());
          if (!hidden) {
            WriteHostPacket(handles[s], stream, stream.packets[p]);
          } else {
            const EncodedPacket& packet = stream.packets[p];
            CapturePacket hiddenPacket;
            hiddenPacket.kind = kCaptureStreamVideo;
            hiddenPacket.data = packet.data.data();
            hiddenPacket.size = static_cast<int32_t>(packet.data.size());
            hiddenPacket.flags = (packet.key ? kCapturePacketKeyFrame : 0) | kCapturePacketHidden;
            hiddenPacket.pts = packet.pts;
            hiddenPacket.dts = packet.dts;
            hiddenPacket.duration = packet.duration;
            handles[s]->WritePacket(&hiddenPacket, nullptr);
          }
          // The worker writes what it holds when it runs out of packets.
          if (armAfterMedia && next + 1 == plan.armAfter && next + 1 < host.order.size()) armWhenRecorded(next + 1);
        }
        if (armAfterMedia && next == host.order.size() && !progress->armed) {
          // The worker writes what it holds once a batch is worth it; the
          // last few packets wait for Close. From when the output stops
          // growing (or holds it all) on, the kill hook counts.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          std::error_code error;
          uint64_t size = 0;
          auto steadySince = std::chrono::steady_clock::now();
          while (size < kMediaStart + mediaBytes && std::chrono::steady_clock::now() < deadline &&
                 std::chrono::steady_clock::now() - steadySince < std::chrono::milliseconds(30)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint64_t now = std::filesystem::file_size(PathFromUtf8(path), error);
            if (now != size) steadySince = std::chrono::steady_clock::now();
            size = now;
          }
          progress->armed = true;
        }
        break;
      case Op::kClose:
        *closeResult = muxer->Close();
        break;
    }
    stepsDone->fetch_add(1);
  }
  for (ICaptureESStream* h : handles) h->Release();
  muxer->Release();
}

// ---------------------------------------------------------------------------
// What reached the disk before the kill.

struct DiskAfterKill {
  bool finished = false;          // Close had made the output a finished file
  std::optional<Dump> dump;       // take.mp4.midx
  std::optional<Dump> freshDump;  // take.mp4.midx.new, when its header is whole
  uint64_t outputSize = 0;
  std::optional<SideFile> side;   // the recording's own side file
  Bytes output;                   // take.mp4
  std::map<std::string, Bytes> filesBeside;
};

// Whether Close had made the output part of a finished file: the mdat's
// size is set, in its 32-bit form at 28 or its 64-bit form at 20.
bool OutputIsFinished(const Bytes& file) {
  if (file.size() < kMediaStart) return false;
  auto word = [&](size_t at) {
    return uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
  };
  if (std::memcmp(file.data() + 24, "mdat", 4) == 0) return word(20) == 1;
  return std::memcmp(file.data() + 32, "mdat", 4) == 0 && word(28) != 0;
}

// ---------------------------------------------------------------------------
// Judging the two files.

struct TrackRead {
  ReadStream stream;
  std::vector<ReadPacket> packets;
};

// The file's tracks in order, each with its packets.
std::vector<TrackRead> Tracks(const ReadFile& file) {
  std::vector<TrackRead> tracks;
  for (const ReadStream& s : file.streams) tracks.push_back({s, {}});
  for (const ReadPacket& p : file.packets) tracks.at(static_cast<size_t>(p.streamIndex)).packets.push_back(p);
  return tracks;
}

// Uncompressed audio, frame by frame: each frame's time and the bytes,
// however the reader cut them into packets.
struct PcmTimeline {
  std::vector<int64_t> frameTimes;
  Bytes bytes;
};

PcmTimeline PcmFrames(const TrackRead& track) {
  PcmTimeline t;
  const size_t frame = 2 * static_cast<size_t>(track.stream.channels);
  for (const ReadPacket& p : track.packets) {
    for (size_t i = 0; i < p.data.size() / frame; ++i) t.frameTimes.push_back(p.pts + static_cast<int64_t>(i));
    t.bytes.insert(t.bytes.end(), p.data.begin(), p.data.end());
  }
  return t;
}

template <typename T>
bool IsPrefix(const std::vector<T>& prefix, const std::vector<T>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

struct Figures {
  int sequences = 0;
  int steps = 0;
  int killedBeforeTheFinish = 0;  // the repair had a recording to rebuild
  int samplesCutOff = 0;          // closed samples whose records never reached the disk
  int eventsCutOff = 0;
};

class EqualityRun {
 public:
  EqualityRun(const Plan& plan, Figures& figures) : plan_(plan), figures_(figures), host_(MakeHostSide(plan)) {}

  void Run() {
    ASSERT_NO_FATAL_FAILURE(RunToClose());
    ASSERT_NO_FATAL_FAILURE(RunToCrash());
    Compare();
    figures_.steps += static_cast<int>(plan_.steps.size());
    // CAPMUX_EQUALITY_KEEP=FOLDER keeps the two files of a failing sequence.
    const char* keep = std::getenv("CAPMUX_EQUALITY_KEEP");
    if (keep != nullptr && ::testing::Test::HasFailure()) {
      const std::filesystem::path folder = PathFromUtf8(keep);
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      const std::string seed = std::to_string(plan_.seed);
      std::filesystem::copy_file(PathFromUtf8(closedDir_.path("take.mp4")), folder / (seed + "-closed.mp4"),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
      std::filesystem::copy_file(PathFromUtf8(crashDir_.path("take.mp4")), folder / (seed + "-repaired.mp4"),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }

 private:
  void RunToClose() {
    SetUpFolder(closedDir_, plan_, *host_);
    std::atomic<int> steps{0};
    HRESULT closed = E_FAIL;
    RunCalls(plan_, *host_, closedDir_, false, &steps, &closed);
    EXPECT_EQ(closed, S_OK) << "nothing went wrong, yet Close failed";
    closedFiles_ = FilesBeside(closedDir_);
  }

  void RunToCrash() {
    SetUpFolder(crashDir_, plan_, *host_);
    void* shared = mmap(nullptr, sizeof(ChildProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    progress = new (shared) ChildProgress{};
    killAt = plan_.killAt;
    killAtFirst = plan_.killAtFirst;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only this thread lives on in the child: keep FFmpeg's log away from
      // callbacks of threads that are gone.
      av_log_set_callback(av_log_default_callback);
      av_log_set_level(AV_LOG_QUIET);
      platform::SetFileFaultHook(&KillAtOperation, nullptr);
      HRESULT closed = E_FAIL;
      RunCalls(plan_, *host_, crashDir_, true, &progress->stepsDone, &closed);
      progress->finished = true;
      std::_Exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the recording hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(progress->armed) << "the media data never reached the output";
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the recording ended otherwise: status " << status;
    stepsDone_ = progress->stepsDone;
    childFinished_ = progress->finished;
    munmap(shared, sizeof(ChildProgress));
    progress = nullptr;

    // What reached the disk, read before the repair changes it.
    const std::string output = crashDir_.path("take.mp4");
    const Bytes written = ReadFileBytes(output);
    disk_.output = written;
    disk_.filesBeside = FilesBeside(crashDir_);
    disk_.outputSize = written.size();
    disk_.finished = OutputIsFinished(written);
    disk_.dump = ParseDump(ReadFileBytes(output + ".midx"));
    const std::optional<Dump> fresh = ParseDump(ReadFileBytes(output + ".midx.new"));
    if (fresh && disk_.dump && fresh->streams.size() == disk_.dump->streams.size()) disk_.freshDump = fresh;
    disk_.side = ParseSideFile(ReadFileBytes(crashDir_.path(SideFileName())));
    if (!disk_.finished) ++figures_.killedBeforeTheFinish;

    Module(&DllGetClassObject, &CaptureFixMP4File).FixFile(crashDir_.wpath("take.mp4"));
    repairedFiles_ = FilesBeside(crashDir_);
  }

  // Where the recording's events go: the output's stem, unless a file of
  // that name was there first.
  std::string SideFileName() const {
    return plan_.leftovers.userStemSideFile || plan_.leftovers.earlierStemSideFile ? "take.mp4.exf" : "take.exf";
  }

  size_t MediaStreamCount() const {
    size_t n = 0;
    for (const HostStream& s : host_->streams) n += s.desc.kind != kCaptureStreamEvents;
    return n;
  }

  // Whether the configuration Close described a stream with reached the
  // disk, in the newest whole dump header: the repair then describes it
  // alike. Without one, in-band HEVC's record comes from the stored key
  // frame, at Close and in the repair.
  bool DecoderConfigOnDisk(size_t stream) const {
    DumpStreamEntry entry = (disk_.freshDump ? *disk_.freshDump : *disk_.dump).streams.at(stream);
    // A configuration given while recording: the last record of it that the
    // repair reaches, before the first record it cannot take.
    const size_t reached = RepairableRecords(*disk_.dump, disk_.outputSize, MediaStreamCount(), kMediaStart);
    for (const DumpConfigRecord& c : disk_.dump->configs) {
      if (c.streamIndex != stream || c.samplesBefore > reached) continue;
      entry.sps = c.kind == 1 ? c.data2 : Bytes();
      entry.pps = c.kind == 1 ? c.data1 : Bytes();
      entry.decoderSpecific = c.kind == 2 ? c.data1 : Bytes();
    }
    const Codec codec = plan_.streams[stream].codec;
    switch (codec) {
      case Codec::kH264: return !entry.sps.empty() && !entry.pps.empty();
      case Codec::kAac:
      case Codec::kOpus: return !entry.decoderSpecific.empty();
      case Codec::kHevc: return entry.decoderSpecific == host_->hevcConfig;
      case Codec::kAv1: return !GivesCompleteConfig(stream) || entry.decoderSpecific == host_->av1Config;
      default: return true;
    }
  }

  bool GivesCompleteConfig(size_t stream) const {
    if (plan_.streams[stream].atAddStream && plan_.streams[stream].atAddStream->form == ConfigForm::kComplete) {
      return true;
    }
    return std::any_of(plan_.steps.begin(), plan_.steps.end(), [&](const Step& s) {
      return s.op == Op::kSetCodecConfig && s.stream == stream && s.config.form == ConfigForm::kComplete;
    });
  }

  void Compare() {
    std::vector<size_t> mediaIndex;  // media stream id -> plan stream
    for (size_t s = 0; s < host_->streams.size(); ++s) {
      if (host_->streams[s].desc.kind != kCaptureStreamEvents) mediaIndex.push_back(s);
    }
    // The samples the repair can rebuild, read off the disk after the kill;
    // a recording finished before the kill needs no repair.
    std::vector<size_t> expected(mediaIndex.size(), SIZE_MAX);
    bool configsOnDisk = true;
    // Whether a reader decodes the repaired file: AAC without its
    // configuration it need not; AV1 has its sequence header in band and
    // Opus a default for stereo.
    bool repairedDecodes = true;
    const bool repaired = !disk_.finished;
    ASSERT_TRUE(disk_.finished || disk_.dump) << "a recording cut off without its dump";
    if (repaired) {
      expected = RepairableSamples(*disk_.dump, disk_.outputSize, mediaIndex.size(), kMediaStart);
      bool anySample = false, undescribedVideo = false;
      for (size_t m = 0; m < mediaIndex.size(); ++m) {
        if (expected[m] == 0) continue;
        anySample = true;
        if (DecoderConfigOnDisk(mediaIndex[m])) continue;
        configsOnDisk = false;
        // The test's key frames carry no parameter sets in band either.
        if (ConfigOnlyVideo(plan_.streams[mediaIndex[m]].codec)) undescribedVideo = true;
        if (plan_.streams[mediaIndex[m]].codec == Codec::kAac) repairedDecodes = false;
      }
      // Nothing the repair could make a recording of: no sample, or video
      // that would not decode. Every file stays as the kill left it.
      if (!anySample || undescribedVideo) {
        EXPECT_EQ(ReadFileBytes(crashDir_.path("take.mp4")), disk_.output) << "the output, left alone";
        EXPECT_TRUE(repairedFiles_ == disk_.filesBeside) << "the files beside the output, left alone";
        return;
      }
    }
    ExpectSameFilesBeside();

    const std::string closedPath = closedDir_.path("take.mp4");
    const std::string repairedPath = crashDir_.path("take.mp4");
    const ReadFile closed = ReadMediaFile(closedPath);
    const ReadFile repairedFile = ReadMediaFile(repairedPath);
    ASSERT_TRUE(closed.ok) << "the closed file: " << closed.error;
    ASSERT_NO_FATAL_FAILURE(ExpectSameEvents(ReadFileBytes(closedPath), ReadFileBytes(repairedPath)));
    // An AAC configuration given after the last packet that never reached
    // the disk leaves its track without one: FFmpeg may then not read the
    // file.
    if (!repairedDecodes && !repairedFile.ok) return;
    ASSERT_TRUE(repairedFile.ok) << "the repaired file: " << repairedFile.error;

    // Every sample handed over is in the closed file.
    const std::vector<TrackRead> closedTracks = Tracks(closed);
    const std::vector<TrackRead> repairedTracks = Tracks(repairedFile);
    ASSERT_EQ(closedTracks.size(), mediaIndex.size()) << "a track of the closed file is missing";
    std::vector<size_t> present;  // closed track of each repaired track
    for (size_t m = 0; m < mediaIndex.size(); ++m) {
      if (expected[m] > 0) present.push_back(m);
    }
    ASSERT_EQ(repairedTracks.size(), present.size()) << "the repaired file's tracks";
    for (size_t r = 0; r < present.size(); ++r) {
      SCOPED_TRACE("track " + std::to_string(present[r]));
      const TrackRead& want = closedTracks[present[r]];
      const TrackRead& got = repairedTracks[r];
      EXPECT_EQ(got.stream.codecId, want.stream.codecId);
      EXPECT_EQ(got.stream.codecTag, want.stream.codecTag);
      // A track whose long pause lies in the tail is kept in finer units.
      const AVRational coarser = av_q2d(got.stream.timeBase) > av_q2d(want.stream.timeBase) ? got.stream.timeBase
                                                                                            : want.stream.timeBase;
      const int64_t tick = av_rescale_q(1, coarser, kHostTimeBase);
      auto sameTime = [&](int64_t a, int64_t b) {
        return std::abs(av_rescale_q(a, got.stream.timeBase, kHostTimeBase) -
                        av_rescale_q(b, want.stream.timeBase, kHostTimeBase)) <= tick;
      };
      if (configsOnDisk) {
        EXPECT_EQ(got.stream.extradata, want.stream.extradata) << "codec configuration record";
      }
      const HostStream& host = host_->streams[mediaIndex[present[r]]];
      if (host.desc.audioFourcc == CaptureFourCC("S16L")) {
        const PcmTimeline closedPcm = PcmFrames(want), repairedPcm = PcmFrames(got);
        EXPECT_TRUE(IsPrefix(repairedPcm.bytes, closedPcm.bytes)) << "PCM bytes";
        EXPECT_EQ(got.stream.timeBase.den, want.stream.timeBase.den);
        EXPECT_TRUE(IsPrefix(repairedPcm.frameTimes, closedPcm.frameTimes)) << "PCM frame times";
        size_t bytes = 0;
        for (size_t i = 0; i < expected[present[r]] && repaired; ++i) bytes += host.packets[i].data.size();
        if (repaired) {
          EXPECT_EQ(repairedPcm.bytes.size(), bytes) << "PCM bytes whose records reached the dump";
        }
        continue;
      }
      // FFmpeg may leave out hidden pictures it needs not decode: before the
      // key frame the first one shown needs, after the last one shown.
      const size_t hidden = host.video() ? static_cast<size_t>(plan_.hiddenAtStart + plan_.hiddenAtEnd) : 0;
      if (repaired) {
        EXPECT_LE(got.packets.size(), expected[present[r]]) << "samples whose records reached the dump";
        EXPECT_GE(got.packets.size() + hidden, expected[present[r]]) << "samples whose records reached the dump";
        figures_.samplesCutOff += static_cast<int>(want.packets.size() - std::min(want.packets.size(), got.packets.size()));
      } else {
        EXPECT_EQ(got.packets.size(), want.packets.size());
      }
      for (size_t i = 0; i < std::min(got.packets.size(), want.packets.size()); ++i) {
        const ReadPacket &a = got.packets[i], &b = want.packets[i];
        if (a.data != b.data || !sameTime(a.pts, b.pts) || !sameTime(a.dts, b.dts) || a.key != b.key) {
          ADD_FAILURE() << "sample " << i << ": repaired pts " << a.pts << " dts " << a.dts << " key " << a.key
                        << " size " << a.size << ", closed pts " << b.pts << " dts " << b.dts << " key " << b.key
                        << " size " << b.size;
          break;
        }
      }
    }
    for (size_t m = 0; m < mediaIndex.size(); ++m) {
      const HostStream& host = host_->streams[mediaIndex[m]];
      if (host.desc.audioFourcc == CaptureFourCC("S16L")) continue;
      const size_t hidden = host.video() ? static_cast<size_t>(plan_.hiddenAtStart + plan_.hiddenAtEnd) : 0;
      EXPECT_LE(closedTracks[m].packets.size(), host.packets.size()) << "track " << m;
      EXPECT_GE(closedTracks[m].packets.size() + hidden, host.packets.size())
          << "the closed file lacks samples of track " << m;
    }

    ExpectDecodes(closedPath, "the closed file");
    if (repairedDecodes) ExpectDecodes(repairedPath, "the repaired file");
    // A track whose long pause the repair cut off is kept in finer units
    // than the closed one: frames may lie a unit of the coarser apart.
    int64_t videoTickNs = 1000;
    for (const ReadFile* file : {&closed, &repairedFile}) {
      for (const ReadStream& stream : file->streams) {
        if (stream.type == AVMEDIA_TYPE_VIDEO) {
          videoTickNs = std::max(videoTickNs, av_rescale_q(1, stream.timeBase, {1, 1'000'000'000}));
        }
      }
    }
    ExpectSamePlayback(closedPath, repairedPath, repairedDecodes, videoTickNs);
  }

  // The same files beside the output, byte for byte: what the repair left
  // is what Close left.
  void ExpectSameFilesBeside() {
    std::set<std::string> names;
    for (const auto& [name, bytes] : closedFiles_) names.insert(name);
    for (const auto& [name, bytes] : repairedFiles_) names.insert(name);
    for (const std::string& name : names) {
      const auto closed = closedFiles_.find(name), repaired = repairedFiles_.find(name);
      if (closed == closedFiles_.end()) {
        ADD_FAILURE() << name << " is left after the repair, not after Close";
      } else if (repaired == repairedFiles_.end()) {
        ADD_FAILURE() << name << " is left after Close, not after the repair";
      } else if (closed->second != repaired->second) {
        ADD_FAILURE() << name << " differs: " << repaired->second.size() << " bytes after the repair, "
                      << closed->second.size() << " after Close";
      }
    }
  }

  void ExpectDecodes(const std::string& path, const char* which) {
    const DecodeReport decoded = DecodeMediaFile(path);
    EXPECT_TRUE(decoded.ok) << which << ": " << decoded.error;
    EXPECT_EQ(decoded.errors, 0) << which;
  }

  // GStreamer plays both to the end without a word, and presents the
  // repaired file's frames when it presents the closed file's.
  void ExpectSamePlayback(const std::string& closedPath, const std::string& repairedPath, bool repairedPlays,
                          int64_t videoTickNs) {
    const GstPlaybackReport closed = GstPlaybackCheck(closedPath);
    EXPECT_TRUE(closed.finished && closed.errors.empty() && closed.warnings.empty())
        << "GStreamer, the closed file:\n" << closed.Summary();
    if (!repairedPlays) return;
    const GstPlaybackReport repaired = GstPlaybackCheck(repairedPath);
    EXPECT_TRUE(repaired.finished && repaired.errors.empty() && repaired.warnings.empty())
        << "GStreamer, the repaired file:\n" << repaired.Summary();
    for (const GstStreamReport& r : repaired.streams) {
      // The closed file's stream of the same kind and caps, in order.
      auto match = std::find_if(closed.streams.begin(), closed.streams.end(),
                                [&](const GstStreamReport& c) { return c.caps == r.caps; });
      if (match == closed.streams.end()) {
        ADD_FAILURE() << "GStreamer finds a stream in the repaired file that the closed file lacks: " << r.caps;
        continue;
      }
      if (r.video) {
        // The frames decoded before the cut, each where the closed file
        // presents it (B-frames cut off leave gaps among them).
        for (const int64_t at : r.times) {
          const bool found = std::any_of(match->times.begin(), match->times.end(),
                                         [&](int64_t t) { return std::abs(t - at) <= videoTickNs; });
          if (!found) {
            ADD_FAILURE() << "GStreamer presents a repaired frame at " << at << " ns, the closed file none there\n"
                          << repaired.Summary() << "\n" << closed.Summary();
            break;
          }
        }
      } else if (!r.times.empty() && !match->times.empty()) {
        EXPECT_EQ(r.times.front(), match->times.front()) << "GStreamer starts the repaired audio elsewhere";
      }
    }
  }

  void ExpectSameEvents(const Bytes& closedFile, const Bytes& repairedFile) {
    const auto closedBox = TrailingSkipPayload(closedFile);
    const auto repairedBox = TrailingSkipPayload(repairedFile);
    ASSERT_TRUE(closedBox && repairedBox) << "an event box is missing";
    if (!plan_.smp4) {
      EXPECT_EQ(*repairedBox, *closedBox);
      return;
    }
    const std::optional<SideFile> closed = ParseSideFile(*closedBox);
    ASSERT_TRUE(closed) << "the closed file's event box";
    // Close carries every event handed over, and the stream tags in force.
    std::vector<uint32_t> eventIds, tags;
    size_t events = 0;
    std::vector<uint32_t> latestTag(plan_.streams.size(), 0);
    for (size_t s = 0; s < plan_.streams.size(); ++s) {
      if (plan_.streams[s].atAddStream) latestTag[s] = plan_.streams[s].atAddStream->tag;
    }
    for (const Step& step : plan_.steps) {
      if (step.op == Op::kSetCodecConfig) latestTag[step.stream] = step.config.tag;
    }
    for (size_t s = 0; s < host_->streams.size(); ++s) {
      if (host_->streams[s].desc.kind == kCaptureStreamEvents) events += host_->streams[s].packets.size();
    }
    EXPECT_EQ(closed->records.size(), events) << "the closed file's events";
    ASSERT_EQ(closed->streamTags.size(), plan_.streams.size());
    for (size_t s = 0; s < plan_.streams.size(); ++s) {
      EXPECT_EQ(closed->streamTags[s].second, latestTag[s]) << "the closed file's tag of stream " << s;
    }
    if (disk_.finished) {
      EXPECT_EQ(*repairedBox, *closedBox);
      return;
    }
    const std::optional<SideFile> repaired = ParseSideFile(*repairedBox);
    ASSERT_TRUE(repaired) << "the repaired file's event box";
    EXPECT_EQ(repaired->eventStreams, closed->eventStreams);
    // Once the host's last configuration returned, its tag is on disk.
    int lastConfig = -1;
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
      if (plan_.steps[i].op == Op::kSetCodecConfig) lastConfig = static_cast<int>(i);
    }
    if (stepsDone_ > lastConfig) {
      EXPECT_EQ(repaired->streamTags, closed->streamTags) << "stream tags";
    }
    const size_t onDisk = disk_.side ? disk_.side->records.size() : 0;
    ASSERT_EQ(repaired->records.size(), onDisk) << "the events whose records reached the side file";
    ASSERT_LE(onDisk, closed->records.size());
    for (size_t i = 0; i < onDisk; ++i) {
      const SideRecord &got = repaired->records[i], &want = closed->records[i];
      if (!(got.entry == want.entry) || got.payload != want.payload) {
        ADD_FAILURE() << "event " << i << ": repaired stream " << got.entry.streamId << " pts " << got.entry.pts
                      << " payload \"" << std::string(got.payload.begin(), got.payload.end()) << "\", closed stream "
                      << want.entry.streamId << " pts " << want.entry.pts << " payload \""
                      << std::string(want.payload.begin(), want.payload.end()) << "\"";
        break;
      }
    }
    // With every event and tag on disk, the box is the one Close wrote, byte
    // for byte, fresh index and all.
    if (onDisk == closed->records.size() && repaired->streamTags == closed->streamTags) {
      EXPECT_TRUE(*repairedBox == *closedBox) << "the event box differs from Close's with the same events";
    }
    figures_.eventsCutOff += static_cast<int>(closed->records.size() - onDisk);
  }

  const Plan& plan_;
  Figures& figures_;
  std::unique_ptr<HostSide> host_;
  TempDir closedDir_, crashDir_;
  std::map<std::string, Bytes> closedFiles_, repairedFiles_;
  DiskAfterKill disk_;
  int stepsDone_ = 0;
  bool childFinished_ = false;
};

class CrashEqualsCloseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override { TestMedia(); }

  void Run(const Plan& plan) {
    SCOPED_TRACE(Describe(plan));
    LogCapture log;
    EqualityRun(plan, figures_).Run();
    ++figures_.sequences;
    if (HasFailure()) {
      for (const std::wstring& line : log.lines()) std::wcerr << line << L"\n";
    }
  }

  Figures figures_;
};

TEST_F(CrashEqualsCloseTest, ARepairedRecordingIsTheClosedOneMinusItsUnwrittenTail) {
  // CAPMUX_EQUALITY_KEEP_GOING=1 runs every sequence even after one failed.
  const bool keepGoing = std::getenv("CAPMUX_EQUALITY_KEEP_GOING") != nullptr;
  for (const uint32_t seed :
       SequenceSeeds("CAPMUX_EQUALITY_SEED", "CAPMUX_EQUALITY_SEQUENCES", kFirstSeed, kSequences)) {
    Run(MakePlan(seed));
    if (HasFailure() && !keepGoing) break;  // the first failing sequence is the one to read
  }
  RecordProperty("sequences", figures_.sequences);
  RecordProperty("steps", figures_.steps);
  RecordProperty("killed_before_the_finish", figures_.killedBeforeTheFinish);
  RecordProperty("samples_cut_off", figures_.samplesCutOff);
  RecordProperty("events_cut_off", figures_.eventsCutOff);
}

// Faults the sequences found, each in a short sequence of its own.
Plan Fixed(std::string name, bool smp4, std::vector<StreamPlan> streams, std::vector<Step> steps) {
  Plan plan;
  plan.name = std::move(name);
  plan.smp4 = smp4;
  plan.streams = std::move(streams);
  plan.steps = std::move(steps);
  return plan;
}

TEST_F(CrashEqualsCloseTest, FaultsFoundEachInASequenceOfItsOwn) {
  const ConfigGiven complete{ConfigForm::kComplete, 0};
  const Step open{Op::kOpen}, close{Op::kClose}, writeAll{Op::kWrite, 0, {}, SIZE_MAX};
  const StreamPlan keyb{Codec::kKeyb, std::nullopt};
  std::vector<Plan> plans;

  // The repair took the events of an earlier recording of the same output
  // from its side file under the other name, and left this one's.
  plans.push_back(Fixed("an earlier recording's side file under the other name", true,
                        {{Codec::kH264, complete}, keyb}, {open, writeAll, close}));
  plans.back().leftovers.earlierAlternateSideFile = true;

  // The side file took the tags of AddStream, the dump those in force at
  // Open or at its rewrite: the repair found the side file foreign and
  // finished the recording without its events.
  plans.push_back(Fixed("a tag changed before Open", true, {{Codec::kH264, ConfigGiven{ConfigForm::kComplete, 5}}, keyb},
                        {{Op::kSetCodecConfig, 0, complete}, open, writeAll, close}));
  plans.push_back(Fixed("a tag given after Open", true, {{Codec::kH264, std::nullopt}, keyb},
                        {open, {Op::kWrite, 0, {}, 20},
                         {Op::kSetCodecConfig, 0, ConfigGiven{ConfigForm::kComplete, 7}}, writeAll, close}));

  // The avcC was built from an SPS without a PPS and never again: Close said
  // S_OK for a file no reader decodes, while the repair, from the dump's
  // latest parameter sets, decoded.
  plans.push_back(Fixed("an SPS first, both parameter sets next", false,
                        {{Codec::kH264, ConfigGiven{ConfigForm::kIncomplete, 0}}},
                        {{Op::kSetCodecConfig, 0, complete}, open, writeAll, close}));

  // Parameter sets given mid-recording, then killed at the next write: the
  // dump holds them (a configuration record) before the next key frame's
  // record, and the repair describes the video with them.
  plans.push_back(Fixed("parameter sets given mid-recording, killed at the next write", false,
                        {{Codec::kH264, std::nullopt}},
                        {open, {Op::kWrite, 0, {}, 20}, {Op::kSetCodecConfig, 0, complete}, writeAll, close}));
  plans.back().armAfter = 21;
  plans.back().killAtFirst = platform::FileOperation::kWrite;

  for (const Plan& plan : plans) Run(plan);
}

// The new codecs' cases, each in a short sequence: the repair describes
// the tracks as Close does, from the same configuration or the same stored
// key frame, and ends them where their records end.
TEST_F(CrashEqualsCloseTest, NewCodecsCutOffMidRecording) {
  const ConfigGiven complete{ConfigForm::kComplete, 0};
  const Step open{Op::kOpen}, close{Op::kClose}, writeAll{Op::kWrite, 0, {}, SIZE_MAX};
  const StreamPlan keyb{Codec::kKeyb, std::nullopt};
  std::vector<Plan> plans;

  // No configuration: the record comes from the parameter sets in front of
  // the first key frame, the only key frame the repair has.
  plans.push_back(Fixed("HEVC in band, killed after its first key frame", false,
                        {{Codec::kHevcInBand, std::nullopt}, {Codec::kOpus, complete}}, {open, writeAll, close}));
  plans.back().armAfter = 6;  // 4 pictures, 2 Opus packets
  plans.back().killAtFirst = platform::FileOperation::kWrite;

  plans.push_back(Fixed("AV1, killed mid-recording", true, {{Codec::kAv1, complete}, keyb}, {open, writeAll, close}));
  plans.back().armAfter = 30;
  plans.back().killAtFirst = platform::FileOperation::kWrite;

  // Killed as the dump is written anew with it: the repair describes the
  // track from the key frame (whose sequence header SVT-AV1 makes with
  // more tools than the configuration's), and the file still decodes.
  plans.push_back(Fixed("an AV1 configuration given mid-recording", false, {{Codec::kAv1, std::nullopt}},
                        {open, {Op::kWrite, 0, {}, 20}, {Op::kSetCodecConfig, 0, complete}, writeAll, close}));
  plans.back().armAfter = 20;
  plans.back().killAtFirst = platform::FileOperation::kWrite;

  int skipped = 0;
  for (const Plan& plan : plans) {
    if (std::all_of(plan.streams.begin(), plan.streams.end(), [](const StreamPlan& s) { return Available(s.codec); })) {
      Run(plan);
    } else {
      ++skipped;
    }
  }
  if (skipped == static_cast<int>(plans.size())) GTEST_SKIP() << "this FFmpeg lacks HEVC, AV1 and Opus";
}

}  // namespace
}  // namespace capmux::testing
