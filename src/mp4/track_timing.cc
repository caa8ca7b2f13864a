#include "mp4/track_timing.h"

#include "support/wrapping_math.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace capmux {
namespace {

constexpr uint32_t kScaleStep = 10;

// Whether the track is presented by its shown samples alone: the host hid
// some, and not all.
bool PresentsShownSamples(const Mp4Track& track) {
  return track.span().anyHidden && track.span().shownStart != INT64_MAX;
}

// Where the track's presentation starts on its own time line: after what
// the decoder puts out before the stream's own first sample (Opus's
// pre-skip), counted from the first sample's composition time (the first
// one shown, in decode order); and not before the earliest of the samples
// the host did not hide. The two bound the same start, not one after the
// other: a host that hides the packets a demuxer hides (those wholly inside
// the pre-skip, as 2.5 ms Opus frames are) already skipped part of it.
int64_t PresentationStart(const Mp4Track& track) {
  const SampleEntry& first = track.samples().front();
  const int64_t afterDelay = WrappingAdd(WrappingAdd(first.dts, first.cts), track.DecoderDelay());
  if (!PresentsShownSamples(track)) return afterDelay;
  return std::max(track.span().shownStart, afterDelay);
}

}  // namespace

uint32_t LoneVideoSampleDelta(const Mp4Track& track) {
  // A frame rate that is not a positive finite number gives no period, and
  // the sample keeps its zero duration; an absurdly small one is capped.
  const double frameRate = track.desc.frameRate;
  if (!std::isfinite(frameRate) || frameRate <= 0) return 0;
  const double period = std::trunc(track.timescale / frameRate);
  if (period >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(period);
}

int64_t TrackTiming::Rescale(int64_t trackUnits) const {
  return av_rescale_rnd(trackUnits, timescale, trackTimescale, AV_ROUND_NEAR_INF);
}

TrackTiming TimingOf(const Mp4Track& track) {
  TrackTiming timing;
  timing.trackTimescale = track.timescale;
  timing.timescale = track.timescale;
  if (track.timescale == 0 || track.samples().empty()) return timing;

  if (track.PcmFrameSize() != 0) {
    // Uncompressed audio keeps its ticks: its frames last one each.
    int64_t frames = 0;
    ForEachPcmFrameRun(track, [&](int64_t duration, uint32_t count) { frames += duration * count; });
    timing.mediaDuration = frames;
    timing.presentedDuration = av_rescale_rnd(frames, kMovieTimescale, timing.timescale, AV_ROUND_UP);
    return timing;
  }

  // The track kept the figures of every sample but the last, whose length
  // is known now. Host time stamps are not trusted to be sane: wild ones wrap.
  const SampleEntry& first = track.samples().front();
  const SampleEntry& last = track.samples().back();
  const SampleSpan& span = track.span();
  timing.compositionShift = -span.smallestOffset;
  const int64_t shift = timing.compositionShift;
  const int64_t start = WrappingAdd(PresentationStart(track), shift);
  // A lone video sample without a duration shows for one frame.
  int64_t lastEnd = track.trackDuration();
  if (track.samples().size() == 1 && lastEnd == first.dts && track.desc.kind == kCaptureStreamVideo) {
    lastEnd = WrappingAdd(lastEnd, LoneVideoSampleDelta(track));
  }
  const int64_t lastDuration = WrappingSub(lastEnd, last.dts);
  const int64_t largestDuration = std::max(span.largestStep, lastDuration);
  const int64_t largestOffset = span.largestOffset + shift;
  const int64_t lastEnds = WrappingAdd(WrappingAdd(last.dts, last.cts), lastDuration);
  int64_t presentedEnd = std::max(span.presentedEnd, lastEnds);
  if (PresentsShownSamples(track)) {
    // Hidden samples after the last one shown are decoded, not presented.
    presentedEnd = last.flags & kSampleFlagHidden ? span.shownEnd : std::max(span.shownEnd, lastEnds);
  }
  const int64_t end = WrappingAdd(presentedEnd, shift);

  uint32_t divisor = 1;
  while ((largestDuration / divisor > kLargestSampleDuration || largestOffset / divisor > kLargestSampleDuration) &&
         divisor <= track.timescale / kScaleStep) {
    divisor *= kScaleStep;
  }
  timing.timescale = track.timescale / divisor;
  // A presentation cannot start before the media does.
  timing.mediaTime = std::max<int64_t>(timing.ToMedia(start), 0);
  timing.mediaDuration = std::max<int64_t>(WrappingSub(timing.ToMedia(end), timing.mediaTime), 0);
  timing.presentedDuration =
      std::max<int64_t>(av_rescale_rnd(timing.mediaDuration, kMovieTimescale, timing.timescale, AV_ROUND_UP), 0);
  return timing;
}

std::vector<TrackTiming> MovieTiming(const std::vector<const Mp4Track*>& tracks) {
  std::vector<TrackTiming> timings;
  timings.reserve(tracks.size());
  for (const Mp4Track* track : tracks) timings.push_back(TimingOf(*track));

  // Each track's first presentation on the host's clock, in movie units;
  // only when every track knows where it started (and the starts are sane
  // enough to subtract) can they be placed.
  std::vector<int64_t> starts(tracks.size(), 0);
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Mp4Track& track = *tracks[i];
    if (track.samples().empty() || track.timescale == 0) continue;
    if (!track.started()) return timings;
    const int64_t firstPts = WrappingAdd(track.hostStartDts(), PresentationStart(track));
    starts[i] = av_rescale_rnd(firstPts, kMovieTimescale, track.timescale, AV_ROUND_NEAR_INF);
    if (starts[i] == AV_NOPTS_VALUE) return timings;
    earliest = std::min(earliest, starts[i]);
  }
  std::vector<int64_t> delays(tracks.size(), 0);
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i]->samples().empty() || tracks[i]->timescale == 0) continue;
    int64_t trackEnd = 0;
    if (__builtin_sub_overflow(starts[i], earliest, &delays[i]) ||
        __builtin_add_overflow(delays[i], timings[i].presentedDuration, &trackEnd)) {
      return timings;
    }
  }
  for (size_t i = 0; i < tracks.size(); ++i) timings[i].delay = delays[i];
  return timings;
}

}  // namespace capmux
