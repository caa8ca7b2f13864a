// What a player finds in a media file: libavformat opens it and reads every
// packet. Never throws for damaged media; that is what it reports.
#ifndef CAPMUX_TOOLS_CAPMUX_MEDIA_PROBE_H_
#define CAPMUX_TOOLS_CAPMUX_MEDIA_PROBE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace capmux::tool {

struct TrackInfo {
  int index = 0;
  int id = 0;  // the container's own number for it (MP4: the track header's ID)
  std::string type;   // "video", "audio", ...
  std::string codec;  // FFmpeg's codec name, e.g. "h264", "aac", "pcm_s16le"
  int width = 0, height = 0;
  double frameRate = 0;
  int sampleRate = 0, channels = 0;
  int64_t samples = 0;    // packets read
  int64_t keyFrames = 0;  // packets flagged key
  int64_t bytes = 0;
  double duration = 0;    // seconds: the container's, else the packets' span
};

struct MediaInfo {
  bool opened = false;
  bool readToEnd = false;  // every packet read without an error
  std::string error;       // why it did not open or read
  std::string format;      // e.g. "mov,mp4,m4a,3gp,3g2,mj2", "wav"
  double duration = 0;     // seconds
  std::vector<TrackInfo> tracks;
  std::map<std::string, std::string> metadata;
  int64_t packets = 0;

  // Opens, reads to the end and holds at least one packet.
  bool playable() const { return opened && readToEnd && packets > 0; }
  // Why it does not play: libavformat's message, or "no packets".
  std::string problem() const { return error.empty() ? "no packets" : error; }
};

MediaInfo ProbeMedia(const std::string& path);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_MEDIA_PROBE_H_
