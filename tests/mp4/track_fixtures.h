// Tracks built by hand for box writer tests.
#ifndef CAPMUX_TESTS_MP4_TRACK_FIXTURES_H_
#define CAPMUX_TESTS_MP4_TRACK_FIXTURES_H_

#include <memory>
#include <vector>

#include "mp4/mp4_track.h"
#include "stream_descs.h"

namespace capmux::testing {

constexpr uint64_t kCreationTime = 0xE1234567;

inline std::unique_ptr<Mp4Track> MakeTrack(const CaptureStreamDesc& desc, uint32_t streamId) {
  return std::make_unique<Mp4Track>(desc, streamId, kCreationTime);
}

// Appends samples of the given sizes back to back from pos, dts stepping by
// delta (each sample lasting delta); key marks sync samples, cts is every
// sample's composition offset.
inline void AddSamples(Mp4Track& track, uint64_t pos, int64_t dts, int64_t delta,
                       const std::vector<uint32_t>& sizes, bool key = true, int32_t cts = 0) {
  for (uint32_t size : sizes) {
    SampleEntry e;
    e.pos = pos;
    e.dts = dts;
    e.size = size;
    e.cts = cts;
    e.flags = key ? kSampleFlagSync : 0;
    track.AddSample(e, delta);
    pos += size;
    dts += delta;
  }
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_MP4_TRACK_FIXTURES_H_
