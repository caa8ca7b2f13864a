// Sample entry types and MPEG-4 object types of the tracks.
#ifndef CAPMUX_MP4_CODEC_TAGS_H_
#define CAPMUX_MP4_CODEC_TAGS_H_

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace capmux {

enum MediaKind : int32_t { kMediaKindNone = -1, kMediaKindVideo = 0, kMediaKindAudio = 1 };

// The MPEG-4 objectTypeIndication of a codec, 0 when it has none.
uint8_t Mp4ObjectType(AVCodecID codecId);

// The MP4 sample entry type of a codec, 0 when it has none.
uint32_t GetMp4CodecTag(AVCodecID codecId, int32_t mediaKind);

// The sample entry type of a new track: QuickTime's own tag for the codec
// first, then the MP4 one.
uint32_t ChooseCodecTag(AVCodecID codecId, int32_t mediaKind);

}  // namespace capmux

#endif  // CAPMUX_MP4_CODEC_TAGS_H_
