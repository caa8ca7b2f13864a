// One recording through the module: a muxer, its streams, and what went
// through each (samples, bytes, time span) for the summary at the end.
#ifndef CAPMUX_TOOLS_CAPMUX_MUXER_FEED_H_
#define CAPMUX_TOOLS_CAPMUX_MUXER_FEED_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capture/capmux.h"
#include "com_ptr.h"

namespace capmux::tool {

struct FedStream {
  ComPtr<ICaptureESStream> handle;
  uint32_t kind = 0;   // CaptureStreamKind
  std::string label;   // e.g. "video  H.264 1280x720 30 fps"
  int64_t samples = 0;
  int64_t bytes = 0;
  int64_t firstPts = std::numeric_limits<int64_t>::max();
  int64_t endPts = std::numeric_limits<int64_t>::min();
};

class MuxerFeed {
 public:
  // Throws ToolError when the module gives no muxer.
  MuxerFeed(uint32_t type, std::string path);
  // A feed that was opened and not closed is closed, so a failing command
  // still leaves a finished file.
  ~MuxerFeed();
  MuxerFeed(const MuxerFeed&) = delete;
  MuxerFeed& operator=(const MuxerFeed&) = delete;

  // Returns the stream's index in streams(). Throws ToolError.
  size_t AddStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config, std::string label);
  // Keyed metadata, where the muxer takes it.
  void SetMetaData(const char* key, const char* value);
  void Open();  // throws ToolError

  // data/size are the payload; times in 100-ns units. A hidden packet is
  // decoded but not shown (kCapturePacketHidden).
  void Write(size_t stream, const uint8_t* data, size_t size, int64_t pts, int64_t dts, int64_t duration,
             bool key, bool hidden = false);

  // Throws ToolError (with the library's last word) when Close fails.
  void Close();

  const std::vector<std::unique_ptr<FedStream>>& streams() const { return streams_; }
  // Seconds from the earliest to the latest media time written.
  double MediaSeconds() const;
  // "recorded OUT (...)" and one line per stream, on standard output.
  void PrintSummary(const std::string& verb, const std::string& typeName) const;

 private:
  std::string path_;
  ComPtr<ICaptureMultiplexer> muxer_;
  std::vector<std::unique_ptr<FedStream>> streams_;
  bool open_ = false;
};

// The type's FourCC as text, without trailing blanks ("CMP4", "WAV").
std::string OutputTypeName(uint32_t type);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_MUXER_FEED_H_
