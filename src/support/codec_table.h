// The host's codec FourCCs and the FFmpeg codec ids they stand for. Shared by
// both muxers.
#ifndef CAPMUX_SUPPORT_CODEC_TABLE_H_
#define CAPMUX_SUPPORT_CODEC_TABLE_H_

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace capmux {

// The FFmpeg codec id of a host codec FourCC; AV_CODEC_ID_NONE when the
// FourCC is unknown.
AVCodecID LookupCodecId(uint32_t fourcc);

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_CODEC_TABLE_H_
