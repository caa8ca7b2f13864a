/*
 * Opens a media file with libavformat and probes its streams, returning the owning handle; a
 * failure in either step throws ToolError with libavformat's error text.
 */
#include "media_input.h"

#include "input_file.h"
#include "tool_error.h"

namespace capmux::tool {

synth::InputFormatPtr OpenMediaInput(const std::string& path) {
  CheckReadable(path);
  AVFormatContext* raw = nullptr;
  int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (r < 0) throw ToolError("cannot read " + path + ": " + synth::ErrorString(r));
  synth::InputFormatPtr ctx(raw);
  if ((r = avformat_find_stream_info(ctx.get(), nullptr)) < 0)
    throw ToolError("cannot read the streams of " + path + ": " + synth::ErrorString(r));
  return ctx;
}

}  // namespace capmux::tool
