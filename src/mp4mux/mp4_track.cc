/*
 * Builds a track's fixed properties from a capture stream description: its stream and track ids,
 * media kind, codec FourCC, time scale and creation time, plus the codec id and tag derived from
 * that FourCC.
 */
#include "mp4mux/mp4_track.h"

#include "mp4mux/codec_table.h"
#include "mp4mux/codec_tags.h"

namespace capmux {
namespace {

int32_t MediaKindOf(uint32_t streamKind) {
  if (streamKind == kCaptureStreamVideo) return kMediaKindVideo;
  if (streamKind == kCaptureStreamAudio) return kMediaKindAudio;
  return kMediaKindNone;
}

}  // namespace

// Track ids start at 1, so stream 0 gives track 1. Audio counts time in its sample rate and every
// other kind in kVideoTimescale. Any kind that is not video takes its FourCC from audioFourcc.
Mp4Track::Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation)
    : desc(description),
      streamId(id),
      trackId(id + 1),
      mediaKind(MediaKindOf(description.kind)),
      fourCC(description.kind == kCaptureStreamVideo ? description.fourcc : description.audioFourcc),
      creationTime(creation),
      timescale(description.kind == kCaptureStreamAudio ? description.sampleRate : kVideoTimescale) {
  codecId = LookupCodecId(fourCC);
  // The tag is chosen from the codec id, so the lookup on the line above must run first.
  codecTag = ChooseCodecTag(codecId, mediaKind);
}

}  // namespace capmux
