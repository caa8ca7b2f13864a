#include "mp4/mp4_track.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mp4/codec_tags.h"
#include "support/codec_table.h"
#include "support/wrapping_math.h"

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
      codecId(LookupCodecId(fourCC)),
      codecTag(ChooseCodecTag(codecId, mediaKind)),
      creationTime(creation),
      timescale(description.kind == kCaptureStreamAudio ? description.sampleRate : kVideoTimescale) {}

void Mp4Track::AddSample(const SampleEntry& e, int64_t duration) {
  // Nothing lasts less than nothing; a duration too long for the tables
  // makes the track's time scale coarser when the movie is written.
  int64_t d = duration;
  if (d <= 0 && !samples_.empty()) d = WrappingSub(e.dts, samples_.back().dts);
  trackDuration_ = WrappingAdd(e.dts, std::max<int64_t>(d, 0));
  if (e.cts != 0) hasCompositionOffsets_ = true;
  if (e.flags & kSampleFlagSync) ++syncSampleCount_;
  samples_.push_back(e);
}

uint32_t Mp4Track::PcmFrameSize() const {
  if (mediaKind != kMediaKindAudio || GetLpcmFlags(codecId) == 0) return 0;
  return desc.channels * static_cast<uint32_t>(av_get_bits_per_sample(codecId)) / 8;
}

uint32_t Mp4Track::SamplesIn(const SampleEntry& e) const {
  const uint32_t frameSize = PcmFrameSize();
  if (frameSize == 0) return 1;
  return std::max<uint32_t>(e.size / frameSize, 1);
}

void Mp4Track::KeepSamplesBefore(uint64_t dataEnd) {
  size_t kept = samples_.size();
  while (kept > 0 &&
         (samples_[kept - 1].pos > dataEnd || samples_[kept - 1].size > dataEnd - samples_[kept - 1].pos)) {
    --kept;
  }
  if (kept == samples_.size()) return;
  // The last sample kept lasts until the first one dropped begins.
  trackDuration_ = kept > 0 ? samples_[kept].dts : 0;
  samples_.Truncate(kept);
  syncSampleCount_ = 0;
  hasCompositionOffsets_ = false;
  for (const SampleEntry& e : samples_) {
    if (e.flags & kSampleFlagSync) ++syncSampleCount_;
    if (e.cts != 0) hasCompositionOffsets_ = true;
  }
}

}  // namespace capmux
