// The sample table of a track: its sample description and the tables that
// map samples to times, sizes, chunks and file offsets.
//
//   stbl
//     stsd > avc1 (avcC) | jpeg | mp4v (esds) | mp4a (wave: frma, mp4a, esds) | sowt | lpcm | ...
//     stts
//     stss (video, when not every sample is a sync sample)
//     ctts (video, when any pts differed from its dts)
//     stsc
//     stsz
//     stco | co64
#ifndef CAPMUX_MP4_SAMPLE_TABLE_BOXES_H_
#define CAPMUX_MP4_SAMPLE_TABLE_BOXES_H_

#include <cstdint>

#include "mp4/box_writer.h"
#include "mp4/track_timing.h"
#include "mp4/mp4_track.h"

namespace capmux {

// The times go out in the timing's media units.
void WriteStblBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);

// The parts, for tests.
void WriteStsdBox(BoxWriter& out, const Mp4Track& track);
void WriteSttsBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);
void WriteStssBox(BoxWriter& out, const Mp4Track& track);
void WriteCttsBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);
void WriteStscBox(BoxWriter& out, const Mp4Track& track);
void WriteStszBox(BoxWriter& out, const Mp4Track& track);
void WriteChunkOffsetBox(BoxWriter& out, const Mp4Track& track);
// The 'roll' sample group of a track whose decoder needs preRoll track units
// before a seek point: for each sample, how many samples before it to decode
// (as few as cover preRoll; none, and no group, for the first ones).
void WriteRollGroupBoxes(BoxWriter& out, const Mp4Track& track, uint32_t preRoll);

}  // namespace capmux

#endif  // CAPMUX_MP4_SAMPLE_TABLE_BOXES_H_
