/*
 * Gathers what libavformat reports about a file into MediaInfo: format, duration and metadata,
 * then one TrackInfo per stream from its codec parameters. It then reads every packet, counting
 * samples, key frames and bytes per track and keeping each stream's earliest pts and latest pts
 * plus duration. Open, probe and read failures go into info.error instead of throwing; readToEnd
 * tells whether reading stopped at end of file.
 */
#include "media_probe.h"

#include <algorithm>
#include <limits>

#include "synth/ffmpeg_handles.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace capmux::tool {

using synth::ErrorString;
using synth::InputFormatPtr;
using synth::PacketPtr;

namespace {

std::map<std::string, std::string> ToMap(const AVDictionary* dict) {
  std::map<std::string, std::string> out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) out[e->key] = e->value;
  return out;
}

TrackInfo Describe(const AVStream& stream) {
  const AVCodecParameters& par = *stream.codecpar;
  TrackInfo t;
  t.index = stream.index;
  t.id = stream.id;
  const char* type = av_get_media_type_string(par.codec_type);
  t.type = type != nullptr ? type : "unknown";
  t.codec = avcodec_get_name(par.codec_id);
  if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
    t.width = par.width;
    t.height = par.height;
    // Frame rate keeps its default when the average rate is unknown, such as 0/0.
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) t.frameRate = av_q2d(stream.avg_frame_rate);
  } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
    t.sampleRate = par.sample_rate;
    t.channels = par.ch_layout.nb_channels;
  }
  if (stream.duration != AV_NOPTS_VALUE) t.duration = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  return t;
}

}  // namespace

MediaInfo ProbeMedia(const std::string& path) {
  MediaInfo info;
  AVFormatContext* raw = nullptr;
  int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (r < 0) {
    info.error = ErrorString(r);
    return info;
  }
  InputFormatPtr ctx(raw);
  if ((r = avformat_find_stream_info(ctx.get(), nullptr)) < 0) {
    info.error = ErrorString(r);
    return info;
  }
  info.opened = true;
  info.format = ctx->iformat->name;
  if (ctx->duration != AV_NOPTS_VALUE) info.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  info.metadata = ToMap(ctx->metadata);
  const size_t count = ctx->nb_streams;
  // These start at opposite extremes, so a stream with no timed packet keeps endPts below firstPts
  // and is passed over by the fallback below.
  std::vector<int64_t> firstPts(count, std::numeric_limits<int64_t>::max());
  std::vector<int64_t> endPts(count, std::numeric_limits<int64_t>::min());
  for (size_t i = 0; i < count; ++i) info.tracks.push_back(Describe(*ctx->streams[i]));

  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    info.error = "out of memory";
    return info;
  }
  while ((r = av_read_frame(ctx.get(), packet.get())) >= 0) {
    const auto s = static_cast<size_t>(packet->stream_index);
    // Packets of a stream index outside the described tracks are counted nowhere.
    if (s < count) {
      TrackInfo& t = info.tracks[s];
      ++t.samples;
      t.bytes += packet->size;
      if (packet->flags & AV_PKT_FLAG_KEY) ++t.keyFrames;
      if (packet->pts != AV_NOPTS_VALUE) {
        firstPts[s] = std::min(firstPts[s], packet->pts);
        endPts[s] = std::max(endPts[s], packet->pts + packet->duration);
      }
      ++info.packets;
    }
    av_packet_unref(packet.get());
  }
  if (r != AVERROR_EOF) {
    info.error = ErrorString(r);
  } else {
    info.readToEnd = true;
  }
  for (size_t i = 0; i < count; ++i) {
    TrackInfo& t = info.tracks[i];
    // Fallback for tracks with no stream duration. For example, first pts 0 and a last packet at
    // 47104 lasting 1024 give 48128 ticks, which is about 1.0027 s at 1/48000.
    if (t.duration <= 0 && endPts[i] > firstPts[i])
      t.duration = static_cast<double>(endPts[i] - firstPts[i]) * av_q2d(ctx->streams[i]->time_base);
  }
  return info;
}

}  // namespace capmux::tool
