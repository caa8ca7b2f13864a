// capmux remux: the packets of a file FFmpeg reads (H.264, HEVC, AV1 or MJPEG
// video, AAC, Opus or PCM S16LE audio) fed through the module as a capture
// host would, with the time stamps rescaled to 100 ns.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>

#include "adts.h"
#include "args.h"
#include "commands.h"
#include "host_codecs.h"
#include "media_input.h"
#include "module.h"
#include "muxer_feed.h"
#include "opus_packet.h"
#include "platform.h"
#include "progress.h"
#include "stream_configs.h"
#include "synth/ffmpeg_handles.h"
#include "synth/h264_nal.h"
#include "tool_error.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace capmux::tool {

// Printed as is for help.
const char kRemuxUsage[] =
    "usage: capmux remux IN OUT [--type CMP4|SMP4]\n"
    "\n"
    "Feeds the packets of IN -- any file FFmpeg reads (MP4, MOV, Matroska, WebM,\n"
    "MPEG-TS, AVI ...) that holds H.264, HEVC, AV1 or MJPEG video and AAC, Opus or\n"
    "PCM S16LE audio -- through libcapmux into OUT, time stamps rescaled to 100 ns.\n"
    "H.264 and HEVC may be Annex B or length-prefixed; their parameter sets come\n"
    "from the input's header (avcC or hvcC, or Annex B) or else its first packets\n"
    "that carry them, found before the recording starts. AV1 takes the input's\n"
    "av1C, Opus its OpusHead, when it has them. What the input's edit list hides at\n"
    "its start and end stays hidden.\n"
    "Other streams (subtitles, data, cover art) are left out.\n"
    "\n"
    "  --type T   CMP4 (default) or SMP4\n";

namespace {

using synth::ErrorString;
using synth::InputFormatPtr;
using synth::PacketPtr;

// The module's 100-ns time base; every input time stamp is rescaled into it with av_rescale_q.
constexpr AVRational kTicks{1, 10'000'000};

// Packets whose container gives no decode time (Matroska with B-frames) wait
// here until enough later ones are known: the i-th decode time is the i-th
// smallest presentation time, less the decoder's reorder delay.
constexpr size_t kReorderWindow = 16;

// A packet held back until its decode time can be worked out from later presentation times.
struct Waiting {
  std::vector<uint8_t> data;
  int64_t pts = 0, duration = 0;  // 100-ns units
  bool key = false;
  bool hidden = false;  // outside the input's edit list
};

// One per input stream, indexed like ctx->streams. `stream` is null for a left-out stream.
// `waiting` holds packets in arrival order, and `waitingPts` holds their presentation times
// sorted, so both always have the same size.
struct Source {
  const AVStream* stream = nullptr;
  size_t feedIndex = 0;
  StreamConfig config;
  std::deque<Waiting> waiting;
  std::multiset<int64_t> waitingPts;
  int64_t reorderDelay = 0;  // 100-ns units
};


// The configuration handed over with the stream, pointing into `source`;
// null when there is none.
std::optional<CaptureCodecConfig> HostConfig(const Source& source) {
  const StreamConfig& c = source.config;
  switch (source.stream->codecpar->codec_id) {
    case AV_CODEC_ID_H264:
      return CaptureH264Config(c.sets.sps, c.sets.pps);
    case AV_CODEC_ID_AAC:
      if (c.asc.empty()) break;
      return CaptureDecoderConfig(c.asc);
    default:
      if (c.decoderConfig.empty()) break;
      return CaptureDecoderConfig(c.decoderConfig);
  }
  return std::nullopt;
}

// Fills the video description from the input's codec parameters and records the module's stream
// index in `source`.
void AddVideo(MuxerFeed& feed, Source& source, AVFormatContext* ctx) {
  const AVStream& s = *source.stream;
  const HostCodec& codec = *FindHostCodec(s.codecpar->codec_id);
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamVideo;
  desc.fourcc = codec.fourcc;
  desc.width = static_cast<uint32_t>(s.codecpar->width);
  desc.height = static_cast<uint32_t>(s.codecpar->height);
  const AVRational rate = av_guess_frame_rate(ctx, const_cast<AVStream*>(&s), nullptr);
  // Falls back to 30 fps when FFmpeg cannot guess a rate.
  desc.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30.0;
  desc.bitRate = static_cast<int32_t>(std::min<int64_t>(s.codecpar->bit_rate, INT32_MAX));
  char label[96];
  // %.3g shortens the rate: 29.97 prints as "30" and 23.976 as "24".
  std::snprintf(label, sizeof(label), "video  %s %ux%u %.3g fps (input #%d)", codec.name, desc.width, desc.height,
                desc.frameRate, s.index);
  const std::optional<CaptureCodecConfig> config = HostConfig(source);
  source.feedIndex = feed.AddStream(desc, config ? &*config : nullptr, label);
}

// The audio counterpart of AddVideo; it also sets `source.feedIndex`.
void AddAudio(MuxerFeed& feed, Source& source) {
  const AVStream& s = *source.stream;
  const HostCodec& codec = *FindHostCodec(s.codecpar->codec_id);
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamAudio;
  desc.audioFourcc = codec.fourcc;
  // Opus decodes at 48 kHz whatever rate its encoder was fed.
  desc.sampleRate = codec.id == AV_CODEC_ID_OPUS ? kOpusSampleRate : static_cast<uint32_t>(s.codecpar->sample_rate);
  desc.channels = static_cast<uint32_t>(s.codecpar->ch_layout.nb_channels);
  desc.audioBitRate = static_cast<int32_t>(std::min<int64_t>(s.codecpar->bit_rate, INT32_MAX));
  char label[96];
  std::snprintf(label, sizeof(label), "audio  %s %u Hz %u ch (input #%d)", codec.name, desc.sampleRate, desc.channels,
                s.index);
  const std::optional<CaptureCodecConfig> config = HostConfig(source);
  source.feedIndex = feed.AddStream(desc, config ? &*config : nullptr, label);
}

// Refuses what the module cannot record, naming the codec.
void CheckCodecs(AVFormatContext* ctx, const std::string& path) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream& s = *ctx->streams[i];
    const AVCodecID id = s.codecpar->codec_id;
    const AVMediaType type = s.codecpar->codec_type;
    const bool fed = (type == AVMEDIA_TYPE_VIDEO && !(s.disposition & AV_DISPOSITION_ATTACHED_PIC)) ||
                     type == AVMEDIA_TYPE_AUDIO;
    const HostCodec* codec = FindHostCodec(id);
    if (fed && (codec == nullptr || codec->type != type)) {
      throw ToolError(std::string("unsupported ") + av_get_media_type_string(type) + " codec " + avcodec_get_name(id) +
                      " in " + path + " (capmux records " + HostCodecNames(type) + ")");
    }
  }
}

// H.264 and HEVC: length prefixes of another size become the 4-byte ones the
// module takes.
std::vector<uint8_t> NalPayload(const Source& source, std::span<const uint8_t> data) {
  const int lengthSize = source.config.lengthSize;
  if (lengthSize == 0 || lengthSize == 4) return {data.begin(), data.end()};
  const auto nals = synth::SplitLengthPrefixed(data, lengthSize);
  return nals ? synth::JoinLengthPrefixed(*nals) : std::vector<uint8_t>(data.begin(), data.end());
}

// For packets the container gives no duration.
int64_t DefaultDuration(const AVStream& s, std::span<const uint8_t> data) {
  const AVCodecParameters& par = *s.codecpar;
  // For Opus, the sample count comes from the packet itself.
  if (par.codec_id == AV_CODEC_ID_OPUS) return av_rescale_q(OpusPacketSamples(data), {1, kOpusSampleRate}, kTicks);
  if (par.codec_type == AVMEDIA_TYPE_AUDIO && par.sample_rate > 0) {
    // AAC is taken as 1024 samples a frame. PCM S16 gets bytes / (2 * channels): 3840 bytes of
    // stereo is 960 samples, which at 48000 Hz is 200,000 ticks.
    const int64_t samples = par.codec_id == AV_CODEC_ID_AAC
                                ? 1024
                                : static_cast<int64_t>(data.size()) / (2 * std::max(1, par.ch_layout.nb_channels));
    return av_rescale_q(samples, {1, par.sample_rate}, kTicks);
  }
  const AVRational rate = s.avg_frame_rate;
  // One frame at the average rate: 30/1 gives 333,333 ticks.
  return rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), kTicks) : 0;
}


// Writes the oldest waiting packet. Its decode time is the smallest waiting presentation time less
// the reorder delay, capped at its own presentation time so decoding never comes after showing.
void WriteWaiting(MuxerFeed& feed, Source& source) {
  const Waiting& w = source.waiting.front();
  const int64_t dts = *source.waitingPts.begin() - source.reorderDelay;
  source.waitingPts.erase(source.waitingPts.begin());
  feed.Write(source.feedIndex, w.data.data(), w.data.size(), w.pts, std::min(dts, w.pts), w.duration, w.key,
             w.hidden);
  source.waiting.pop_front();
}

// Hands one input packet to the module; returns its presentation time in
// 100-ns units, or nullopt when it was left out.
std::optional<int64_t> Deliver(MuxerFeed& feed, Source& source, const AVPacket& p, const std::string& path) {
  const AVStream& s = *source.stream;
  const AVCodecID codec = s.codecpar->codec_id;
  // Pictures before the first parameter sets cannot be decoded.
  if (source.config.leadingPackets > 0) {
    --source.config.leadingPackets;
    return std::nullopt;
  }
  std::span<const uint8_t> data(p.data, static_cast<size_t>(std::max(0, p.size)));
  // Falls back to the decode time when there is no presentation time. A packet with neither, or
  // with no data, is left out.
  const int64_t pts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
  if (pts == AV_NOPTS_VALUE || data.empty()) return std::nullopt;

  // Strips the ADTS header so only the raw AAC frame goes to the module.
  if (source.config.adts) {
    const auto header = ParseAdtsHeader(data);
    if (!header) throw ToolError("AAC in " + path + " has neither an AudioSpecificConfig nor ADTS headers");
    data = data.subspan(header->size);
  }
  const bool nalUnits = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;

  Waiting w;
  w.data = nalUnits ? NalPayload(source, data) : std::vector<uint8_t>(data.begin(), data.end());
  w.pts = av_rescale_q(pts, s.time_base, kTicks);
  w.duration = p.duration > 0 ? av_rescale_q(p.duration, s.time_base, kTicks) : DefaultDuration(s, data);
  // Every MJPEG frame counts as a key frame.
  w.key = (p.flags & AV_PKT_FLAG_KEY) != 0 || codec == AV_CODEC_ID_MJPEG;
  // The input's edit list hides it (a cut's pictures from its key frame on,
  // or past its end): the recording decodes it, and shows it neither.
  w.hidden = (p.flags & AV_PKT_FLAG_DISCARD) != 0;
  const bool reordered = s.codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  // Audio, or video with a decode time, goes straight to the module, but only while nothing waits.
  // Otherwise it joins the queue, so the packet order is kept.
  if (p.dts != AV_NOPTS_VALUE || !reordered) {
    if (source.waiting.empty()) {
      const int64_t dts = p.dts != AV_NOPTS_VALUE ? av_rescale_q(p.dts, s.time_base, kTicks) : w.pts;
      feed.Write(source.feedIndex, w.data.data(), w.data.size(), w.pts, dts, w.duration, w.key, w.hidden);
      return w.pts;
    }
  }
  // Set once at the start of each waiting run: the decoder's delay in frames times a frame's
  // duration. For example, a delay of 2 with 400,000-tick frames gives 800,000.
  if (source.waiting.empty() && source.waitingPts.empty())
    source.reorderDelay = s.codecpar->video_delay * (w.duration > 0 ? w.duration : DefaultDuration(s, {}));
  const int64_t shown = w.pts;
  source.waitingPts.insert(w.pts);
  source.waiting.push_back(std::move(w));
  // Once the window is full, each new packet releases the oldest.
  if (source.waiting.size() > kReorderWindow) WriteWaiting(feed, source);
  return shown;
}

}  // namespace

// Opens the input and checks its codecs, picks its streams and finds their configurations. Then it
// adds the streams, opens the feed, delivers every packet and drains the queues before closing.
int RunRemux(const Tokens& tokens) {
  const Args args(tokens, {{"type", true}});
  if (args.help()) {
    std::fputs(kRemuxUsage, stdout);
    return 0;
  }
  if (args.positionals().size() != 2) throw UsageError("remux needs an input and an output file");
  const std::string& in = CheckedPath(args.positionals()[0]);
  const std::string& out = CheckedPath(args.positionals()[1]);
  // Without --type the output is CMP4.
  const uint32_t type = args.Value("type") ? ParseOutputType(*args.Value("type"), false) : CaptureFourCC("CMP4");

  InputFormatPtr ctx = OpenMediaInput(in);
  CheckCodecs(ctx.get(), in);
  std::error_code ec;
  // If the output does not exist yet, `ec` is set and the result is false, so the check passes.
  if (std::filesystem::equivalent(FsPath(in), FsPath(out), ec)) throw ToolError("the output " + out + " is the input");

  // Sized to every input stream, so a packet's stream_index selects its Source directly.
  std::vector<Source> sources(ctx->nb_streams);
  std::vector<bool> used(ctx->nb_streams, false);
  std::vector<int> ignored;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* s = ctx->streams[i];
    const AVMediaType kind = s->codecpar->codec_type;
    if ((kind == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) || kind == AVMEDIA_TYPE_AUDIO) {
      sources[i].stream = s;
      used[i] = true;
    } else {
      ignored.push_back(static_cast<int>(i));
    }
  }
  if (ignored.size() == ctx->nb_streams) throw ToolError("no video or audio stream in " + in);
  // Every configuration is known before Open, so that the recovery dump holds it.
  std::vector<StreamConfig> configs = FindStreamConfigs(*ctx, used, in);
  for (size_t i = 0; i < sources.size(); ++i) sources[i].config = std::move(configs[i]);

  CheckWritable(out);
  MuxerFeed feed(type, out);
  for (Source& source : sources) {
    if (source.stream == nullptr) continue;
    if (source.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      AddVideo(feed, source, ctx.get());
    } else {
      AddAudio(feed, source);
    }
  }
  feed.Open();

  // The total is in seconds, from AV_TIME_BASE units; it is 0 when the input gives no duration.
  const double total = ctx->duration != AV_NOPTS_VALUE ? static_cast<double>(ctx->duration) / AV_TIME_BASE : 0;
  // Subtracted from each presentation time so the progress bar starts at 0.
  const int64_t start = ctx->start_time != AV_NOPTS_VALUE ? av_rescale_q(ctx->start_time, AV_TIME_BASE_Q, kTicks) : 0;
  ProgressBar progress("remuxing", total);
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw ToolError("out of memory");
  int64_t dropped = 0;
  int r = 0;
  while ((r = av_read_frame(ctx.get(), packet.get())) >= 0) {
    const auto index = static_cast<size_t>(packet->stream_index);
    // Packets of left-out streams, or of streams added after the header, are skipped without
    // counting as dropped.
    if (index < sources.size() && sources[index].stream != nullptr) {
      if (const auto pts = Deliver(feed, sources[index], *packet, in)) {
        progress.Update(static_cast<double>(*pts - start) / 1e7);
      } else {
        ++dropped;
      }
    }
    // Each packet is unreferenced so av_read_frame can reuse it.
    av_packet_unref(packet.get());
  }
  // Any end other than EOF is a read error.
  if (r != AVERROR_EOF) throw ToolError("reading " + in + " failed: " + ErrorString(r));
  // Drains every queue, since packets still in the window have not been written yet.
  for (Source& source : sources) {
    while (!source.waiting.empty()) WriteWaiting(feed, source);
  }
  int64_t written = 0;
  for (const auto& stream : feed.streams()) written += stream->samples;
  // Checked before Close, so an input that yielded nothing ends in an error.
  if (written == 0) throw ToolError("no packet of " + in + " carries a time stamp (a raw elementary stream?)");
  feed.Close();

  feed.PrintSummary("remuxed " + in + " into", OutputTypeName(type));
  // Counts the packets Deliver left out: those with no time stamp or no data, and those before the
  // first parameter sets.
  if (dropped > 0)
    std::printf("  %lld packets without time stamps or before the first parameter sets left out\n",
                static_cast<long long>(dropped));
  // Names each input stream that was never fed, with its media type or "unknown".
  for (int i : ignored) {
    std::printf("  input #%d (%s) left out\n", i, av_get_media_type_string(ctx->streams[i]->codecpar->codec_type)
                                                      ? av_get_media_type_string(ctx->streams[i]->codecpar->codec_type)
                                                      : "unknown");
  }
  return 0;
}

}  // namespace capmux::tool
