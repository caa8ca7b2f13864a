// A media file opened for reading with libavformat, its streams probed, with
// the tool's errors for missing, unreadable and unknown input.
#ifndef CAPMUX_TOOLS_CAPMUX_MEDIA_INPUT_H_
#define CAPMUX_TOOLS_CAPMUX_MEDIA_INPUT_H_

#include <string>

#include "synth/ffmpeg_handles.h"

namespace capmux::tool {

// Throws ToolError naming `path`.
synth::InputFormatPtr OpenMediaInput(const std::string& path);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_MEDIA_INPUT_H_
