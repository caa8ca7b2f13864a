// The boxes a codec's sample entry carries after its fixed fields, from the
// codec's decoder configuration record: what the rows of the codec table
// write (codec_formats.h). The records themselves, and what they say of the
// stream, are the codecs' own (src/codecs/).
#ifndef CAPMUX_MP4_CODEC_ENTRY_BOXES_H_
#define CAPMUX_MP4_CODEC_ENTRY_BOXES_H_

#include <cstdint>
#include <span>

#include "mp4/box_writer.h"
#include "mp4/mp4_track.h"

namespace capmux {

// The boxes the track's codec row names (CodecFormat::entryBoxes), in a
// sample entry of sound description version soundVersion (0 for video).
void WriteSampleEntryBoxes(BoxWriter& out, const Mp4Track& track, uint16_t soundVersion);

// 'esds': the MPEG-4 elementary stream descriptor, with the track's
// decoder-specific information when it has one.
void WriteEsdsBox(BoxWriter& out, const Mp4Track& track);

// An MPEG-4 descriptor's tag and its length in the four-byte form.
void PutDescriptorHeader(BoxWriter& out, uint8_t tag, uint32_t length);

// The average bit rate of a track (bits per second) and the maximum to
// declare: the larger of the average and the rate the host declared.
struct TrackBitRates {
  uint32_t average;
  uint32_t maximum;
};
TrackBitRates ComputeBitRates(const Mp4Track& track);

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
