#include "stream_configs.h"

#include <algorithm>
#include <span>

#include "adts.h"
#include "media_input.h"
#include "tool_error.h"

namespace capmux::tool {

namespace {

std::span<const uint8_t> Bytes(const uint8_t* data, int size) { return {data, static_cast<size_t>(std::max(0, size))}; }

StreamConfig FromHeader(const AVStream& s, const std::string& path) {
  StreamConfig config;
  const std::span<const uint8_t> extradata = Bytes(s.codecpar->extradata, s.codecpar->extradata_size);
  if (s.codecpar->codec_id == AV_CODEC_ID_H264) {
    if (!extradata.empty() && extradata[0] == 1) {
      const auto avcC = synth::ParseAvcC(extradata);
      if (!avcC) throw ToolError("malformed H.264 configuration (avcC) in " + path);
      config.lengthSize = avcC->lengthSize;
      config.sets = avcC->sets;
    } else {
      synth::TakeParameterSets(synth::SplitAnnexB(extradata), config.sets);
    }
  } else if (s.codecpar->codec_id == AV_CODEC_ID_AAC) {
    config.asc.assign(extradata.begin(), extradata.end());
    config.adts = config.asc.empty();
  }
  return config;
}

bool Missing(const AVStream& s, const StreamConfig& config) {
  const AVCodecID codec = s.codecpar->codec_id;
  return (codec == AV_CODEC_ID_H264 && !config.sets.complete()) ||
         (codec == AV_CODEC_ID_AAC && config.adts && config.asc.empty());
}

// What one packet of a stream still missing its configuration carries.
void TakeFromPacket(const AVStream& s, StreamConfig& config, std::span<const uint8_t> data, const std::string& path) {
  if (s.codecpar->codec_id == AV_CODEC_ID_H264) {
    if (config.lengthSize == 0) {
      synth::TakeParameterSets(synth::SplitAnnexB(data), config.sets);
    } else if (const auto nals = synth::SplitLengthPrefixed(data, config.lengthSize)) {
      synth::TakeParameterSets(*nals, config.sets);
    }
    if (!config.sets.complete()) ++config.leadingPackets;
  } else if (!data.empty()) {
    const auto header = ParseAdtsHeader(data);
    if (!header) throw ToolError("AAC in " + path + " has neither an AudioSpecificConfig nor ADTS headers");
    config.asc = header->audioSpecificConfig;
  }
}

}  // namespace

std::vector<StreamConfig> FindStreamConfigs(const AVFormatContext& input, const std::vector<bool>& used,
                                            const std::string& path) {
  std::vector<StreamConfig> configs(input.nb_streams);
  std::vector<bool> missing(input.nb_streams, false);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (!used[i]) continue;
    configs[i] = FromHeader(*input.streams[i], path);
    missing[i] = Missing(*input.streams[i], configs[i]);
  }
  if (std::find(missing.begin(), missing.end(), true) == missing.end()) return configs;

  // A second reader of the same file sees the same streams and packets, in
  // the same order, as the one the remux then reads.
  const synth::InputFormatPtr again = OpenMediaInput(path);
  if (again->nb_streams != input.nb_streams) throw ToolError("the streams of " + path + " changed while reading it");
  const synth::PacketPtr packet(av_packet_alloc());
  if (!packet) throw ToolError("out of memory");
  while (std::find(missing.begin(), missing.end(), true) != missing.end() &&
         av_read_frame(again.get(), packet.get()) >= 0) {
    const auto i = static_cast<size_t>(packet->stream_index);
    if (i < missing.size() && missing[i]) {
      TakeFromPacket(*input.streams[i], configs[i], Bytes(packet->data, packet->size), path);
      missing[i] = Missing(*input.streams[i], configs[i]);
    }
    av_packet_unref(packet.get());
  }
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (missing[i] && input.streams[i]->codecpar->codec_id == AV_CODEC_ID_H264)
      throw ToolError("no H.264 parameter sets (SPS and PPS) in " + path);
  }
  return configs;
}

}  // namespace capmux::tool
