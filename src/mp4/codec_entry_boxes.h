// The boxes a codec's sample entry carries after its fixed fields, from the
// codec's decoder configuration record: what the rows of the codec table
// write (codec_formats.h). The records themselves, and what they say of the
// stream, are the codecs' own (src/codecs/).
#ifndef CAPMUX_MP4_CODEC_ENTRY_BOXES_H_
#define CAPMUX_MP4_CODEC_ENTRY_BOXES_H_

#include <cstdint>
#include <span>

#include "mp4/box_writer.h"

namespace capmux {

// 'avcC' with the record.
void WriteAvcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> avcc);

// 'hvcC' with the record, 'colr' ('nclx') when the SPS's VUI describes the
// colours, and for PQ (16) or HLG (18) transfer 'mdcv' and 'clli' when the
// record's SEI carries them. A record ParseHevcConfig refuses gets its
// 'hvcC' alone.
void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc);

// 'av1C' (a plain box, not a full box), and 'colr' ('nclx') when the
// sequence header describes the colours.
void WriteAv1SampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> av1c);

// The 'dOps' box with the payload.
void WriteOpusSpecificBox(BoxWriter& out, std::span<const uint8_t> dops);

}  // namespace capmux

#endif  // CAPMUX_MP4_CODEC_ENTRY_BOXES_H_
