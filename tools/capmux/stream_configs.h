// Where the codec configuration of each stream a remux feeds comes from: the
// input's header, or, for a stream whose header has none (Annex B H.264
// without extradata, AAC behind ADTS headers), the first packets that carry
// it. Those are found by reading the input once more before the recording
// starts, so that AddStream hands the configuration over and the recovery
// dump holds it from its first byte: a remux cut off by a crash still repairs
// to tracks that carry it (an avcC for H.264).
#ifndef CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_
#define CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "synth/ffmpeg_handles.h"
#include "synth/h264_nal.h"

namespace capmux::tool {

struct StreamConfig {
  // H.264: the size of the packets' length prefixes (avcC), 0 for Annex B.
  int lengthSize = 0;
  synth::ParameterSets sets;  // H.264: the first SPS and PPS
  std::vector<uint8_t> asc;   // AAC: the AudioSpecificConfig
  bool adts = false;          // AAC: frames behind ADTS headers, which the module does not take
  // Packets of the stream before the one that completed its parameter sets
  // in band: pictures no decoder can use, to be left out.
  int64_t leadingPackets = 0;
};

// One per stream of `input` (read from `path`); streams not `used`, and
// codecs without a configuration, get an empty one. Throws ToolError before
// anything is written for a malformed avcC, H.264 without parameter sets
// anywhere, and AAC with neither an AudioSpecificConfig nor ADTS headers.
std::vector<StreamConfig> FindStreamConfigs(const AVFormatContext& input, const std::vector<bool>& used,
                                            const std::string& path);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_STREAM_CONFIGS_H_
