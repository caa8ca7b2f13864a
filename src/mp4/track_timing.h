// Where a track's samples sit on the movie's time line, decided once when
// the movie box is written:
//
// - Every sample is presented at its host pts relative to the earliest first
//   pts of all tracks, also one the host shows before it is decoded. A track that starts later gets an empty edit for the
//   difference; a track whose first sample is presented after its first dts
//   (the reorder delay of B-frames) gets an edit that starts the
//   presentation at that sample's composition time.
// - Sample tables hold 32-bit durations, and readers take one of 2^31 units
//   or more for invalid. A track with a longer gap (a paused screen capture
//   at 100-ns units) gets a coarser media time scale, by the smallest power
//   of ten that makes every duration and composition offset fit.
//
// A track records its own times counted from its first dts. Where it began
// on the host's clock (hostStartDts) places it among the others; a repaired
// track from a dump that did not record it starts at the movie's start.
#ifndef CAPMUX_MP4_TRACK_TIMING_H_
#define CAPMUX_MP4_TRACK_TIMING_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "mp4/mp4_track.h"
#include "support/wrapping_math.h"

namespace capmux {

// Readers take a table value of 2^31 or more for invalid; stay below it with
// room for the rounding of a coarser scale.
constexpr int64_t kLargestSampleDuration = std::numeric_limits<int32_t>::max() - 1;

struct TrackTiming {
  uint32_t trackTimescale = 0;  // the units the samples were recorded in
  uint32_t timescale = 0;       // the media's units (mdhd, stts, ctts, elst media time)
  int64_t mediaDuration = 0;    // media units: first presentation to the end of the last sample
  int64_t mediaTime = 0;        // media units: where the presentation starts (the first composition time)
  int64_t delay = 0;            // movie units before the track is presented
  int64_t presentedDuration = 0;  // movie units: the media duration, rounded up
  // Track units added to every composition offset: a frame the host shows
  // before it is decoded (pts below dts) has a negative one, which neither
  // the tables nor an edit list can present. Every frame keeps its place
  // among the others, and the edit list starts where the first is shown.
  int64_t compositionShift = 0;

  // Track units in media units, rounded to the nearest.
  int64_t ToMedia(int64_t trackUnits) const { return Unscaled() ? trackUnits : Rescale(trackUnits); }
  // The media counts in the track's own units.
  bool Unscaled() const { return timescale == trackTimescale || trackTimescale == 0; }
  // The edit list says something a reader would not assume by itself.
  bool NeedsEditList() const { return delay > 0 || mediaTime != 0; }
  // The track header's duration, in movie units.
  int64_t TrackDuration() const { return delay + presentedDuration; }

 private:
  int64_t Rescale(int64_t trackUnits) const;
};

// The time to declare for the one sample of a video track whose sample has
// no duration: one frame period, from the frame rate.
uint32_t LoneVideoSampleDelta(const Mp4Track& track);

// The durations of an uncompressed audio track's frames, in runs: each
// frame lasts one tick, as its sample count says, whatever rounding the
// host's time stamps carry. Only a pause (a sample that starts more than
// half its length after the frames before it end) is kept: the frame before
// it lasts until it.
//
// A coarser time scale cannot serve such a track (a frame must last a whole
// tick), so a pause longer than one sample duration may be (2^31 ticks: 12.4
// hours at 48 kHz) is carried by as many of the last frames before it as it
// needs, the smallest share first: every frame after the pause stays where
// the host put it, and those few frames sound within the pause instead of
// at its start. Calls run(duration, count) in order, never with count 0.
template <typename Run>
void ForEachPcmFrameRun(const Mp4Track& track, Run&& run) {
  const SampleList& samples = track.samples();
  const size_t count = samples.size();
  if (count == 0) return;
  constexpr int64_t kMostPerFrame = kLargestSampleDuration - 1;  // beyond the frame's own tick
  auto runOf = [&run](int64_t duration, int64_t frames) {
    if (frames > 0) run(duration, static_cast<uint32_t>(frames));
  };
  int64_t end = samples.front().dts;  // where the frames so far end
  const uint32_t frameSize = track.PcmFrameSize();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t frames = TableSamplesIn(samples[i].size, frameSize);
    const int64_t next = i + 1 < count ? samples[i + 1].dts : track.trackDuration();
    end = WrappingAdd(end, frames);
    const int64_t pause = WrappingSub(next, end);
    if (pause <= frames / 2) {
      runOf(1, frames);
      continue;
    }
    // Frames carrying the pause; one that would need more than the sample
    // has is a time stamp gone wild, and only what they can carry is kept.
    const int64_t carriers = std::min<int64_t>(frames, (pause + kMostPerFrame - 1) / kMostPerFrame);
    const int64_t first = std::min(pause, kMostPerFrame * carriers) - kMostPerFrame * (carriers - 1);
    runOf(1, frames - carriers);
    runOf(1 + first, 1);
    runOf(1 + kMostPerFrame, carriers - 1);
    end = WrappingAdd(end, first + kMostPerFrame * (carriers - 1));
  }
}

// The timing of a track presented from the start of the movie.
TrackTiming TimingOf(const Mp4Track& track);

// The timing of every track of a movie, in the same order. Tracks without
// samples get a timing of their own that nothing reads.
std::vector<TrackTiming> MovieTiming(const std::vector<const Mp4Track*>& tracks);

}  // namespace capmux

#endif  // CAPMUX_MP4_TRACK_TIMING_H_
