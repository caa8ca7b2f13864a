// Owning handles for FFmpeg objects used by the test media library: those of
// tools/synth. Private to tests/media.
#pragma once

#include "synth/ffmpeg_handles.h"

namespace capmux::testing::detail {

using synth::CodecContextPtr;
using synth::ErrorString;
using synth::FramePtr;
using synth::InputFormatPtr;
using synth::OutputFormatPtr;
using synth::PacketPtr;

}  // namespace capmux::testing::detail
