// The movie box written at Close: the movie header, one track box per media
// track with samples, and the user data.
//
//   moov
//     mvhd
//     trak (per media track with samples)
//       tkhd
//       edts > elst (when the track does not start presenting at its first sample at 0)
//       mdia
//         mdhd
//         hdlr (media handler)
//         minf
//           vmhd | smhd
//           hdlr (data handler)
//           dinf > dref > 'url '
//           stbl
//     udta
#ifndef CAPMUX_MP4_MOVIE_BOXES_H_
#define CAPMUX_MP4_MOVIE_BOXES_H_

#include <cstdint>
#include <vector>

#include "mp4/box_writer.h"
#include "mp4/metadata_boxes.h"
#include "mp4/track_timing.h"
#include "mp4/mp4_track.h"

namespace capmux {

struct MovieInfo {
  uint64_t creationTime = 0;            // seconds since 1904
  std::vector<const Mp4Track*> tracks;  // the media tracks, in the order they were added
  const std::vector<MetaDataPair>* metaData = nullptr;
};

void WriteMoovBox(BoxWriter& out, const MovieInfo& movie);

// The parts, for tests. timings holds one entry per track of the movie.
void WriteMvhdBox(BoxWriter& out, const MovieInfo& movie, const std::vector<TrackTiming>& timings);
void WriteTrakBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);
void WriteTkhdBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);
void WriteEdtsBox(BoxWriter& out, const TrackTiming& timing);
void WriteMdhdBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing);
void WriteHdlrBox(BoxWriter& out, const Mp4Track& track, bool mediaHandler);

}  // namespace capmux

#endif  // CAPMUX_MP4_MOVIE_BOXES_H_
