// The first sample description of each track in an MP4's movie box: its
// type and the boxes after its fixed fields -- the codec's configuration
// record and the colour boxes -- which say more of a track than a demuxer's
// codec parameters do.
#ifndef CAPMUX_TOOLS_CAPMUX_SAMPLE_ENTRIES_H_
#define CAPMUX_TOOLS_CAPMUX_SAMPLE_ENTRIES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "input_file.h"
#include "mp4_boxes.h"

namespace capmux::tool {

struct SampleEntry {
  uint32_t trackId = 0;  // the track header's
  std::string handler;   // "vide", "soun", ...
  std::string type;      // "hvc1", "av01", "Opus", ...
  // Type and payload of each box inside the entry, in file order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> boxes;
};

// One per track whose boxes lead to a sample description; none when the
// file has no movie box (a recording cut off) or it does not parse.
std::vector<SampleEntry> ReadSampleEntries(InputFile& file, const BoxList& list);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_SAMPLE_ENTRIES_H_
