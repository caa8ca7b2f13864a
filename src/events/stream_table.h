// The streams a muxer was given, as the event side file names them in its
// header: the event streams with their FourCCs, then every stream with its
// tag, in the order the host added them. Both muxers number media streams
// themselves and event streams from kFirstEventStreamId on, in the order
// added, and both keep this one table.
#ifndef CAPMUX_EVENTS_STREAM_TABLE_H_
#define CAPMUX_EVENTS_STREAM_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/capmux.h"

namespace capmux {

inline constexpr size_t kMaxStreams = 256;  // of every kind together
inline constexpr uint32_t kFirstEventStreamId = 256;

// The FourCCs an event stream may carry: keyboard, mouse and markers.
constexpr bool IsEventType(uint32_t fourcc) {
  return fourcc == CaptureFourCC("keyb") || fourcc == CaptureFourCC("mice") || fourcc == CaptureFourCC("mark");
}

struct StreamTable {
  std::vector<uint32_t> eventStreamIds;    // 256, 257, ...
  std::vector<uint32_t> eventStreamCodes;  // 'keyb', 'mice' or 'mark'
  std::vector<uint32_t> streamIds;         // every stream, in the order added
  // Every stream's tag, likewise: the tag of the configuration the host
  // gave it last, 0 before any.
  std::vector<uint32_t> streamTags;

  size_t size() const { return streamIds.size(); }
  bool full() const { return size() >= kMaxStreams; }
  // The id the next event stream gets.
  uint32_t NextEventStreamId() const { return kFirstEventStreamId + static_cast<uint32_t>(eventStreamIds.size()); }

  // Enters a stream the muxer took under streamId.
  void Add(const CaptureStreamDesc& desc, uint32_t streamId, uint32_t streamTag) {
    if (desc.kind == kCaptureStreamEvents) {
      eventStreamIds.push_back(streamId);
      eventStreamCodes.push_back(desc.fourcc);
    }
    streamIds.push_back(streamId);
    streamTags.push_back(streamTag);
  }
  // Gives the stream at position (in the order added) its tag; whether that
  // changed it.
  bool SetTag(size_t position, uint32_t streamTag) {
    if (streamTags.at(position) == streamTag) return false;
    streamTags[position] = streamTag;
    return true;
  }
};

// The tag a stream has under its configuration (null: none given yet).
inline uint32_t StreamTagOf(const CaptureCodecConfig* config) { return config != nullptr ? config->streamTag : 0; }

}  // namespace capmux

#endif  // CAPMUX_EVENTS_STREAM_TABLE_H_
