// The top level of the output file: the file type box, the 'wide'
// placeholder and the media data header written at Open, and the media data
// size patched at Close.
//
//   0   ftyp (20 bytes, brand 'qt  ')
//   20  wide (8 bytes; room for a 64-bit mdat header)
//   28  mdat header, size 0 until Close
//   36  the samples, in the order the worker wrote them
//   ... moov, then the 'skip' box that carries the input events ("CPTF")
#ifndef CAPMUX_MP4_FILE_BOXES_H_
#define CAPMUX_MP4_FILE_BOXES_H_

#include <cstdint>

#include "mp4/box_writer.h"

namespace capmux {

constexpr uint32_t kQuickTimeBrand = BoxType("qt  ");
constexpr uint32_t kQuickTimeMinorVersion = 0x00000200;
constexpr int64_t kFtypBoxSize = 20;
constexpr int64_t kWideBoxSize = 8;
constexpr int64_t kMdatHeaderSize = 8;
constexpr uint32_t kEmptyCptfBoxSize = 12;  // "skip" carrying only "CPTF": a recording without events
// Where the samples begin in every recording.
constexpr int64_t kMediaDataStart = kFtypBoxSize + kWideBoxSize + kMdatHeaderSize;

void WriteFtypBox(BoxWriter& out);
// Writes 'wide' and the placeholder mdat header; returns the header's offset.
int64_t WriteMdatHeader(BoxWriter& out);
// Gives the mdat header its final size: the 32-bit form while mdatSize + 8
// fits, else a 16-byte 64-bit header over the 'wide' box. The position is
// restored afterwards.
void PatchMdatSize(BoxWriter& out, int64_t mdatPos, uint64_t mdatSize);

// The trailing side-data box of a recording without input events: a 'skip'
// box holding only the "CPTF" tag.
void WriteEmptyCptfBox(BoxWriter& out);

}  // namespace capmux

#endif  // CAPMUX_MP4_FILE_BOXES_H_
