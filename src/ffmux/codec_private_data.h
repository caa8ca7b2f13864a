// The codec private data (extradata) the FFmpeg muxer gives its streams from
// the host's codec configuration.
#ifndef CAPMUX_FFMUX_CODEC_PRIVATE_DATA_H_
#define CAPMUX_FFMUX_CODEC_PRIVATE_DATA_H_

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
}

#include "capture/capmux.h"

namespace capmux {

// Replaces the stream's extradata with size bytes (padded and zeroed as FFmpeg
// requires); size 0 leaves none.
void SetExtradata(AVCodecParameters* parameters, const uint8_t* data, size_t size);

// H.264 parameter sets in Annex B form: 00 00 00 01, data1 (the PPS),
// 00 00 00 01, data2 (the SPS). Returns the length, size1 + size2 + 8.
int SetH264Extradata(AVCodecParameters* parameters, const CaptureCodecConfig& config);

}  // namespace capmux

#endif  // CAPMUX_FFMUX_CODEC_PRIVATE_DATA_H_
