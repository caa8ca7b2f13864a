// The codecs the module records, as a capture host names them: the FourCC
// a software encoder's stream carries and the name the tool prints.
#ifndef CAPMUX_TOOLS_CAPMUX_HOST_CODECS_H_
#define CAPMUX_TOOLS_CAPMUX_HOST_CODECS_H_

#include <cstdint>
#include <string>

#include "capture/capmux.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

namespace capmux::tool {

struct HostCodec {
  AVCodecID id;
  AVMediaType type;
  uint32_t fourcc;   // CaptureStreamDesc::fourcc or audioFourcc
  const char* name;  // "H.264", "Opus", ...
};

// The row of a codec, or null when the module does not record it.
const HostCodec* FindHostCodec(AVCodecID id);

// The names of the codecs recorded of a type, for messages:
// "H.264, HEVC, AV1 or MJPEG".
std::string HostCodecNames(AVMediaType type);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_HOST_CODECS_H_
