/*
 * Builds one StreamConfig per used stream, first from the stream's extradata and then, for streams
 * whose configuration is still missing, from packets read through a second opening of the same
 * file. FromHeader takes what the header gives and Missing decides per codec whether more is
 * needed. TakeFromPacket adds what one packet holds, and Missing is checked again after each one,
 * so reading stops as soon as no stream lacks anything. Only H.264, HEVC and AAC can ever be
 * missing; other codecs keep whatever the header had.
 */
#include "stream_configs.h"

#include <algorithm>
#include <span>

#include "adts.h"
#include "media_input.h"
#include "tool_error.h"

namespace capmux::tool {

namespace {

using Nals = std::vector<std::span<const uint8_t>>;

// A negative size gives an empty span rather than a huge one.
std::span<const uint8_t> Bytes(const uint8_t* data, int size) { return {data, static_cast<size_t>(std::max(0, size))}; }

void H264FromHeader(std::span<const uint8_t> extradata, StreamConfig& config, const std::string& path) {
  // A leading byte of 1 is read as an avcC record; anything else, including empty extradata, is
  // split as Annex B and leaves lengthSize at 0.
  if (!extradata.empty() && extradata[0] == 1) {
    const auto avcC = synth::ParseAvcC(extradata);
    if (!avcC) throw ToolError("malformed H.264 configuration (avcC) in " + path);
    config.lengthSize = avcC->lengthSize;
    config.sets = avcC->sets;
  } else {
    synth::TakeParameterSets(synth::SplitAnnexB(extradata), config.sets);
  }
}

// HEVC extradata that is not hvcC is split as Annex B, which also leaves lengthSize at 0 for
// SplitPacket.
void HevcFromHeader(std::span<const uint8_t> extradata, StreamConfig& config, const std::string& path) {
  if (IsHvcc(extradata)) {
    const auto hvcC = ParseHvcc(extradata);
    if (!hvcC) throw ToolError("malformed HEVC configuration (hvcC) in " + path);
    config.lengthSize = hvcC->lengthSize;
    config.hevcSets = hvcC->sets;
  } else {
    TakeHevcParameterSets(synth::SplitAnnexB(extradata), config.hevcSets);
  }
  // A record without all three sets is no use to the module: those in band
  // take its place.
  if (config.hevcSets.complete()) config.decoderConfig.assign(extradata.begin(), extradata.end());
}

// Codecs not listed here get an empty config.
StreamConfig FromHeader(const AVStream& s, const std::string& path) {
  StreamConfig config;
  const std::span<const uint8_t> extradata = Bytes(s.codecpar->extradata, s.codecpar->extradata_size);
  switch (s.codecpar->codec_id) {
    case AV_CODEC_ID_H264:
      H264FromHeader(extradata, config, path);
      break;
    case AV_CODEC_ID_HEVC:
      HevcFromHeader(extradata, config, path);
      break;
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_OPUS:
      config.decoderConfig.assign(extradata.begin(), extradata.end());
      break;
    case AV_CODEC_ID_AAC:
      config.asc.assign(extradata.begin(), extradata.end());
      // With no AudioSpecificConfig in the header, the packets are expected to carry ADTS headers,
      // so Missing reports the stream until one is parsed.
      config.adts = config.asc.empty();
      break;
    default:
      break;
  }
  return config;
}

bool Missing(const AVStream& s, const StreamConfig& config) {
  switch (s.codecpar->codec_id) {
    case AV_CODEC_ID_H264:
      return !config.sets.complete();
    case AV_CODEC_ID_HEVC:
      return !config.hevcSets.complete();
    case AV_CODEC_ID_AAC:
      // Once TakeFromPacket fills asc, the stream stops being missing, though adts stays true.
      return config.adts && config.asc.empty();
    default:
      return false;
  }
}

// The NAL units of a packet in the stream's framing (none when its length
// prefixes do not add up).
Nals SplitPacket(const StreamConfig& config, std::span<const uint8_t> data) {
  if (config.lengthSize == 0) return synth::SplitAnnexB(data);
  // A packet whose length prefixes do not parse adds no sets, but it still counts as a leading
  // packet.
  return synth::SplitLengthPrefixed(data, config.lengthSize).value_or(Nals{});
}

// What one packet of a stream still missing its configuration carries.
void TakeFromPacket(const AVStream& s, StreamConfig& config, std::span<const uint8_t> data, const std::string& path) {
  switch (s.codecpar->codec_id) {
    case AV_CODEC_ID_H264:
      synth::TakeParameterSets(SplitPacket(config, data), config.sets);
      // Only the packets read before completion are counted. With the SPS in packet 1 and the PPS
      // in packet 3, packets 1 and 2 are counted, so the count is 2.
      if (!config.sets.complete()) ++config.leadingPackets;
      break;
    case AV_CODEC_ID_HEVC:
      TakeHevcParameterSets(SplitPacket(config, data), config.hevcSets);
      if (config.hevcSets.complete()) {
        config.decoderConfig = HevcAnnexB(config.hevcSets);
      } else {
        ++config.leadingPackets;
      }
      break;
    default:
      // Only AAC gets here, since Missing reports no other codec. An empty packet is skipped and
      // the stream stays missing.
      if (data.empty()) break;
      const auto header = ParseAdtsHeader(data);
      if (!header) throw ToolError("AAC in " + path + " has neither an AudioSpecificConfig nor ADTS headers");
      config.asc = header->audioSpecificConfig;
  }
}

}  // namespace

// `used` must have at least nb_streams entries, because it is indexed by stream.
std::vector<StreamConfig> FindStreamConfigs(const AVFormatContext& input, const std::vector<bool>& used,
                                            const std::string& path) {
  std::vector<StreamConfig> configs(input.nb_streams);
  std::vector<bool> missing(input.nb_streams, false);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (!used[i]) continue;
    configs[i] = FromHeader(*input.streams[i], path);
    missing[i] = Missing(*input.streams[i], configs[i]);
  }
  // When every header was enough, the file is not opened a second time.
  if (std::find(missing.begin(), missing.end(), true) == missing.end()) return configs;

  // A second reader of the same file sees the same streams and packets, in
  // the same order, as the one the remux then reads.
  const synth::InputFormatPtr again = OpenMediaInput(path);
  // The second reader's stream_index is used to index `configs` and `input.streams`, so both
  // readers must have the same stream count.
  if (again->nb_streams != input.nb_streams) throw ToolError("the streams of " + path + " changed while reading it");
  const synth::PacketPtr packet(av_packet_alloc());
  if (!packet) throw ToolError("out of memory");
  // The loop stops when nothing is missing or av_read_frame fails, which includes reaching the end
  // of the file.
  while (std::find(missing.begin(), missing.end(), true) != missing.end() &&
         av_read_frame(again.get(), packet.get()) >= 0) {
    const auto i = static_cast<size_t>(packet->stream_index);
    // Packets of unused, complete or unknown streams are only released.
    if (i < missing.size() && missing[i]) {
      TakeFromPacket(*input.streams[i], configs[i], Bytes(packet->data, packet->size), path);
      missing[i] = Missing(*input.streams[i], configs[i]);
    }
    av_packet_unref(packet.get());
  }
  // Only H.264 and HEVC fail here. An AAC stream with no non-empty packet is returned with an
  // empty asc.
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (!missing[i]) continue;
    const AVCodecID codec = input.streams[i]->codecpar->codec_id;
    if (codec == AV_CODEC_ID_H264) throw ToolError("no H.264 parameter sets (SPS and PPS) in " + path);
    if (codec == AV_CODEC_ID_HEVC) throw ToolError("no HEVC parameter sets (VPS, SPS and PPS) in " + path);
  }
  return configs;
}

}  // namespace capmux::tool
