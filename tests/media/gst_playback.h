// GStreamer as a second, independent player of finished files: its own MP4
// demuxer (qtdemux, which honours track durations and edit lists the way
// players do) and the avdec_* decoders, nothing of libavformat. A file plays
// when the pipeline reaches its end with every frame decoded and no error or
// warning on the bus.
//
// CMake target: capmux_test_gst; include as "gst_playback.h".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capmux::testing {

struct GstStreamReport {
  std::string caps;  // media type of the demuxer's pad, e.g. "video/x-h264"
  bool video = false;
  int64_t buffers = 0;       // decoded video frames or audio buffers
  int64_t audioSamples = 0;  // per channel
  int sampleRate = 0;        // audio
  // Running time (ns) of each decoded frame or audio buffer, in the order the
  // decoder gave them: where a player presents them.
  std::vector<int64_t> times;
  std::vector<int64_t> samples;  // audio: samples per channel of each buffer
  int64_t end = -1;  // running time (ns) where the last buffer ends; -1 if unknown

  int64_t first() const { return times.empty() ? -1 : times.front(); }
  int64_t last() const { return times.empty() ? -1 : times.back(); }
};

struct GstPlaybackReport {
  bool finished = false;  // the pipeline reached end of stream
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<GstStreamReport> streams;  // in the order qtdemux made its pads

  // One line per stream and message, for failure output.
  std::string Summary() const;
};

// Plays `path` through filesrc ! qtdemux ! avdec_h264 / avdec_mjpeg /
// avdec_aac (raw PCM needs no decoder) ! appsink, as fast as it decodes, and
// reports what came out. A stream of another codec is an error.
GstPlaybackReport GstPlaybackCheck(const std::string& path);

}  // namespace capmux::testing
