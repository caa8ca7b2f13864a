// Where the codec configuration of each stream a remux feeds comes from: the
// input's header, or, for a stream whose header has none (Annex B H.264 or
// HEVC without extradata, AAC behind ADTS headers), the first packets that
// carry it. Those are found by reading the input once more before the
// recording starts, so that AddStream hands the configuration over and the
// recovery dump holds it from its first byte: a remux cut off by a crash
// still repairs to tracks that carry it (an avcC for H.264).
#ifndef CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_
#define CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hevc_nal.h"
#include "synth/ffmpeg_handles.h"
#include "synth/h264_nal.h"

namespace capmux::tool {

struct StreamConfig {
  // H.264 and HEVC: the size of the packets' length prefixes (avcC, hvcC),
  // 0 for Annex B.
  int lengthSize = 0;
  synth::ParameterSets sets;  // H.264: the first SPS and PPS
  HevcParameterSets hevcSets;  // HEVC: the first VPS, SPS and PPS
  // HEVC, AV1 and Opus: what the host hands over as the stream's decoder
  // configuration. HEVC: the input's hvcC or Annex B extradata as given, or
  // the parameter sets found in band as Annex B. AV1: the av1C. Opus: the
  // OpusHead. Empty when there is none (the module then finds or assumes it).
  std::vector<uint8_t> decoderConfig;
  std::vector<uint8_t> asc;   // AAC: the AudioSpecificConfig
  bool adts = false;          // AAC: frames behind ADTS headers, which the module does not take
  // Packets of the stream before the one that completed its parameter sets
  // in band: pictures no decoder can use, to be left out.
  int64_t leadingPackets = 0;
};

// One per stream of `input` (read from `path`); streams not `used`, and
// codecs without a configuration, get an empty one. Throws ToolError before
// anything is written for a malformed avcC or hvcC, H.264 or HEVC without
// parameter sets anywhere, and AAC with neither an AudioSpecificConfig nor
// ADTS headers.
std::vector<StreamConfig> FindStreamConfigs(const AVFormatContext& input, const std::vector<bool>& used,
                                            const std::string& path);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_
