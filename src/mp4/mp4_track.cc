/*
 * Holds one track's identity and its samples, with figures about them kept up as samples arrive.
 * The constructor fixes the codec, sample entry type and time scale from the stream description
 * and the codec's CodecFormat row. AddSample is the one way samples go in: it updates
 * trackDuration_ and, through Count, the counters and SampleSpan; KeepSamplesBefore cuts the list
 * and rebuilds those figures by replaying Count. The decoder-configuration methods defer to the
 * row's optional hooks.
 */
#include "mp4/mp4_track.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mp4/codec_formats.h"
#include "mp4/codec_tags.h"
#include "support/codec_table.h"
#include "support/wrapping_math.h"

namespace capmux {
namespace {

// Any other stream kind yields kMediaKindNone, which WriteTrakBox skips.
int32_t MediaKindOf(uint32_t streamKind) {
  if (streamKind == kCaptureStreamVideo) return kMediaKindVideo;
  if (streamKind == kCaptureStreamAudio) return kMediaKindAudio;
  return kMediaKindNone;
}

}  // namespace

// format() reads codecId, which is declared, and so initialized, before codecTag and timescale.
// The time scale falls back from the row's own, to audio's sample rate, to kVideoTimescale.
Mp4Track::Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation)
    : desc(description),
      streamId(id),
      trackId(id + 1),
      mediaKind(MediaKindOf(description.kind)),
      fourCC(description.kind == kCaptureStreamVideo ? description.fourcc : description.audioFourcc),
      codecId(LookupCodecId(fourCC)),
      codecTag(format().sampleEntryType != 0 ? format().sampleEntryType : ChooseCodecTag(codecId, mediaKind)),
      creationTime(creation),
      timescale(format().timescale != 0                       ? format().timescale
                : description.kind == kCaptureStreamAudio ? description.sampleRate
                                                          : kVideoTimescale) {}

void Mp4Track::AddSample(const SampleEntry& e, int64_t duration) {
  // Nothing lasts less than nothing; a duration too long for the tables
  // makes the track's time scale coarser when the movie is written.
  int64_t d = duration;
  // Example: samples at dts 1000 and 1400 with no durations give the second a length of 400 and a
  // track duration of 1800; a lone first sample without one ends at its own dts.
  if (d <= 0 && !samples_.empty()) d = WrappingSub(e.dts, samples_.back().dts);
  trackDuration_ = WrappingAdd(e.dts, std::max<int64_t>(d, 0));
  // Count runs before the push, so samples_.size() is e's index and back() is the sample before
  // it.
  if (samples_.empty()) {
    Count(0, nullptr, e);
  } else {
    const SampleEntry previous = samples_.back();
    Count(samples_.size(), &previous, e);
  }
  samples_.push_back(e);
}

void Mp4Track::Count(size_t index, const SampleEntry* previous, const SampleEntry& e) {
  if (e.cts != 0) hasCompositionOffsets_ = true;
  if (e.flags & kSampleFlagSync) ++syncSampleCount_;
  totalBytes_ += e.size;
  // Host time stamps are not trusted to be sane: wild ones wrap.
  span_.largestOffset = std::max<int64_t>(span_.largestOffset, std::abs(int64_t{e.cts}));
  // Starting at 0, only negative offsets lower this.
  span_.smallestOffset = std::min<int64_t>(span_.smallestOffset, e.cts);
  if (e.flags & kSampleFlagHidden) {
    span_.anyHidden = true;
  } else {
    span_.shownStart = std::min(span_.shownStart, WrappingAdd(e.dts, e.cts));
  }
  // The first sample has no step yet; its composition time seeds presentedEnd.
  if (previous == nullptr) {
    span_.presentedEnd = WrappingAdd(e.dts, e.cts);
    return;
  }
  // A sample's length is taken as the dts gap to the next, so previous ends at its composition
  // time plus this step.
  const int64_t step = WrappingSub(e.dts, previous->dts);
  if (!(previous->flags & kSampleFlagHidden)) {
    span_.shownEnd = std::max(span_.shownEnd, WrappingAdd(WrappingAdd(previous->dts, previous->cts), step));
  }
  // Example: steps 400, 400, 417 set firstStep to 400 and then stepsVary.
  if (index == 1) {
    span_.firstStep = step;
  } else if (step != span_.firstStep) {
    span_.stepsVary = true;
  }
  span_.largestStep = std::max(span_.largestStep, step);
  span_.presentedEnd = std::max(span_.presentedEnd, WrappingAdd(WrappingAdd(previous->dts, previous->cts), step));
}

bool Mp4Track::DescribedBy(const CaptureCodecConfig* config) const {
  if (config == nullptr) return false;
  if (format().describedBy != nullptr) return format().describedBy(*config, desc);
  if (mediaKind == kMediaKindAudio) {
    // Without a codec hook, audio needs decoder-specific data of nonzero size; video is never
    // described.
    return config->kind == kCaptureConfigDecoderSpecific && config->data1 != nullptr && config->size1 > 0;
  }
  return false;
}

bool Mp4Track::KeepsFirstKeyFrame() const { return format().recordFromKeyFrame; }

void Mp4Track::CompleteDecoderConfig() {
  if (format().buildRecord == nullptr) return;
  const CaptureCodecConfig* config = codecConfigRecord();
  // A configuration that cannot describe the track is passed as null; an empty record leaves
  // vosData as it was.
  std::vector<uint8_t> record = format().buildRecord(DescribedBy(config) ? config : nullptr, desc, firstKeyFrame);
  if (!record.empty()) vosData = std::move(record);
}

bool Mp4Track::HasDecoderConfig() const { return format().buildRecord == nullptr || !vosData.empty(); }

int64_t Mp4Track::DecoderDelay() const {
  return format().decoderDelay != nullptr ? format().decoderDelay(vosData) : 0;
}

uint32_t Mp4Track::PcmFrameSize() const {
  if (mediaKind != kMediaKindAudio || format().lpcmFlags == 0) return 0;
  // Example: stereo 16-bit PCM gives 2 × 16 / 8 = 4 bytes per frame.
  return desc.channels * static_cast<uint32_t>(av_get_bits_per_sample(codecId)) / 8;
}

void Mp4Track::SetLastSampleDuration(int64_t duration) {
  if (samples_.empty() || duration <= 0) return;
  trackDuration_ = WrappingAdd(samples_.back().dts, duration);
}

void Mp4Track::KeepSamplesBefore(uint64_t dataEnd) {
  size_t kept = samples_.size();
  // pos is tested first so that dataEnd - pos cannot wrap. With dataEnd 1000, a sample at 900 of
  // 150 bytes is dropped; one at 800 of 200 bytes ends at 1000 and is kept.
  while (kept > 0 &&
         (samples_[kept - 1].pos > dataEnd || samples_[kept - 1].size > dataEnd - samples_[kept - 1].pos)) {
    --kept;
  }
  if (kept == samples_.size()) return;
  // The last sample kept lasts until the first one dropped begins.
  trackDuration_ = kept > 0 ? samples_[kept].dts : 0;
  samples_.Truncate(kept);
  // Every figure is rebuilt by replaying Count over the kept samples, so they describe only those.
  syncSampleCount_ = 0;
  hasCompositionOffsets_ = false;
  totalBytes_ = 0;
  span_ = {};
  SampleEntry previous;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const SampleEntry e = samples_[i];
    Count(i, i == 0 ? nullptr : &previous, e);
    previous = e;
  }
}

}  // namespace capmux
