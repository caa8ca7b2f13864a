// The finish of a movie, for a recording's Close and for a repair alike: the
// movie box and the event box go behind the media data while the mdat size
// still reads 0; only once both are written does the patched size make them
// part of the file; then the file goes to the disk. A crash at any point
// before the patch leaves a recording the dump fully describes (the
// unfinished boxes then count as media data nobody uses).
#ifndef CAPMUX_MP4MUX_MOVIE_FINISH_H_
#define CAPMUX_MP4MUX_MOVIE_FINISH_H_

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

#include "mp4/movie_boxes.h"
#include "platform/file.h"

namespace capmux {

struct MovieFinish {
  AVIOContext* io = nullptr;      // the output, at the end of its media data
  platform::File* file = nullptr; // the same output, for the sync
  int64_t mdatPos = 0;
  uint64_t mdatSize = 0;
  const MovieInfo* movie = nullptr;
  std::wstring sidePath;          // the events to carry, or empty
  bool validateSideFile = false;  // take only its whole records (a cut-off or damaged side file)
};

enum class FinishResult {
  kFinished,     // written, patched and on the disk
  kNotWritten,   // a write failed before the mdat size was patched: the file is still cut off
  kNotDurable,   // written, but the sync failed: nothing written can be vouched for
};

struct FinishOutcome {
  FinishResult result;
  bool sideFileCopied;  // the event box holds the side file, which may go once finished
};

FinishOutcome FinishMovie(const MovieFinish& finish);

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MOVIE_FINISH_H_
