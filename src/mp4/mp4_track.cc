#include "mp4/mp4_track.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/codec_table.h"
#include "mp4/codec_tags.h"

namespace capmux {
namespace {

int32_t MediaKindOf(uint32_t streamKind) {
  if (streamKind == kCaptureStreamVideo) return kMediaKindVideo;
  if (streamKind == kCaptureStreamAudio) return kMediaKindAudio;
  return kMediaKindNone;
}

}  // namespace

Mp4Track::Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation)
    : desc(description),
      streamId(id),
      trackId(id + 1),
      mediaKind(MediaKindOf(description.kind)),
      fourCC(description.kind == kCaptureStreamVideo ? description.fourcc : description.audioFourcc),
      creationTime(creation),
      timescale(description.kind == kCaptureStreamAudio ? description.sampleRate : kVideoTimescale) {
  codecId = LookupCodecId(fourCC);
  codecTag = ChooseCodecTag(codecId, mediaKind);
}

uint32_t Mp4Track::PcmFrameSize() const {
  if (mediaKind != kMediaKindAudio || GetLpcmFlags(codecId) == 0) return 0;
  return desc.channels * static_cast<uint32_t>(av_get_bits_per_sample(codecId)) / 8;
}

uint32_t Mp4Track::SamplesIn(const SampleEntry& e) const {
  const uint32_t frameSize = PcmFrameSize();
  if (frameSize == 0) return std::max<uint32_t>(e.entries, 1);
  return std::max<uint32_t>(e.size / frameSize, 1);
}

void Mp4Track::KeepSamplesBefore(uint64_t dataEnd) {
  size_t kept = samples.size();
  while (kept > 0 && (samples[kept - 1].pos > dataEnd || samples[kept - 1].size > dataEnd - samples[kept - 1].pos)) {
    --kept;
  }
  if (kept == samples.size()) return;
  // The last sample kept lasts until the first one dropped begins.
  trackDuration = samples[kept].dts;
  samples.Truncate(kept);
  sampleCount = static_cast<uint32_t>(kept);
  lastDts = kept > 0 ? samples.back().dts : AV_NOPTS_VALUE;
  syncSampleCount = 0;
  hasCompositionOffsets = false;
  for (const SampleEntry& e : samples) {
    if (e.flags & kSampleFlagSync) ++syncSampleCount;
    if (e.cts != 0) hasCompositionOffsets = true;
  }
}

}  // namespace capmux
