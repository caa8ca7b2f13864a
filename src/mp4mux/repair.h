// Crash recovery: what the repair needs to know of a cut-off output file.
#ifndef CAPMUX_MP4MUX_REPAIR_H_
#define CAPMUX_MP4MUX_REPAIR_H_

#include <cstdint>

#include "platform/file.h"

namespace capmux {

struct TopLevelBoxes {
  bool moovFound = false;
  bool ftypFound = false;
  int64_t mdatPos = -1;  // offset of the mdat header, -1 when none was seen
  // The media data of an mdat whose size is set (a finished file): from its
  // first byte to the byte after its last, or -1.
  int64_t mdatDataStart = -1;
  int64_t mdatDataEnd = -1;
  int64_t lastBoxAt = -1;  // offset of the last box header read
};

// Walks the top-level boxes from the start of file. The walk ends at an mdat
// of size 0 (a recording cut off before Close), at the end of the file, at a
// moov seen before any mdat, or at a box whose size cannot be right.
TopLevelBoxes ScanTopLevelBoxes(platform::File& file);

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_REPAIR_H_
