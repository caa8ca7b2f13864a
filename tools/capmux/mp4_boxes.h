// The boxes of an MP4 (QuickTime) file, found by walking the size fields
// without reading the media.
#ifndef CAPMUX_TOOLS_CAPMUX_MP4_BOXES_H_
#define CAPMUX_TOOLS_CAPMUX_MP4_BOXES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input_file.h"

namespace capmux::tool {

struct Box {
  std::string type;      // four characters
  uint64_t offset = 0;   // of the box header
  uint64_t size = 0;     // header included; a size of 0 (to the end) is resolved
  uint32_t headerSize = 8;  // 16 with a 64-bit size
  bool toEnd = false;    // the size field was 0: the box runs to the end of the file
};

struct BoxList {
  std::vector<Box> boxes;
  // Bytes after the last whole box that do not form one (a cut-off file).
  uint64_t trailingBytes = 0;
};

// nullopt unless the file starts with a box an MP4 starts with ('ftyp',
// 'wide', 'free', 'skip', 'mdat' or 'moov') that fits the file.
std::optional<BoxList> ReadTopLevelBoxes(InputFile& file);

// The boxes inside `parent` from `skip` bytes after its header on (the fixed
// fields of a full box or a sample entry come first), up to the first that
// does not fit it.
std::vector<Box> ReadChildBoxes(InputFile& file, const Box& parent, uint64_t skip = 0);

// The first child of `parent` of the type, or nullopt.
std::optional<Box> FindChildBox(InputFile& file, const Box& parent, const std::string& type);

// What follows the box's header, at most `limit` bytes of it.
std::vector<uint8_t> ReadPayload(InputFile& file, const Box& box, uint64_t limit);

// The payload of the last top-level 'skip' box that starts with "CPTF" (the
// recording's input events), or nullopt.
std::optional<std::vector<uint8_t>> ReadEventBox(InputFile& file, const BoxList& list);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_MP4_BOXES_H_
