// What a repair can tell of a sample from its bytes in the output. A write
// that never reached the disk leaves nothing there, or zeros: all of a
// sample, its head or its tail (cut at a page or a sector). The checks here
// find those with certainty and cheaply, reading only the bytes they need:
// every sample the recording could have stored of the track's codec passes,
// so a sample that fails was never written whole. They do not find every
// damage (zeros wholly inside an H.264 slice, say, pass).
#ifndef CAPMUX_CODECS_STORED_SAMPLE_CHECK_H_
#define CAPMUX_CODECS_STORED_SAMPLE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "codecs/nal_units.h"
#include "codecs/sample_bytes.h"

namespace capmux {

// What the samples of a track can be checked for.
enum class StoredSampleKind {
  kNone,        // any bytes: uncompressed audio, codecs without a rule here
  kH264,        // H.264 NAL units behind 4-byte lengths
  kHevc,        // HEVC NAL units behind 4-byte lengths
  kAv1,         // OBUs, each with its size
  kOpus,        // an Opus packet of opusStreams streams
  kJpeg,        // a JPEG picture
  kNotAllZero,  // AAC raw_data_block()
};

struct StoredSampleCheck {
  constexpr StoredSampleCheck(StoredSampleKind kind = StoredSampleKind::kNone, uint32_t opusStreams = 1)
      : kind(kind), opusStreams(opusStreams) {}
  bool operator==(const StoredSampleCheck&) const = default;

  StoredSampleKind kind;
  uint32_t opusStreams;  // the Opus streams in each packet (mapping families 1 and up have several)
};

// The check for an AAC track's samples: only when its AudioSpecificConfig
// (empty when none) names an object type whose frames are
// raw_data_block()s: those end in ID_END, so zeros alone are none. The error
// resilient types carry no ID_END, and a silent frame of theirs may be all
// zeros.
StoredSampleCheck AacStoredSampleCheck(std::span<const uint8_t> audioSpecificConfig);

// The check for an Opus track's samples: by the streams of each packet its
// configuration (or, without one, its channels) gives; none when they
// describe no stream count.
StoredSampleCheck OpusStoredSampleCheck(std::span<const uint8_t> opusConfig, uint32_t channels);

// Whether size bytes read through bytes could be a sample of the track as
// the recording stores it. A sample of no bytes always could: nothing of it
// can have been lost. False also when its bytes cannot be read.
//
//   H.264:  the 4-byte lengths walk the sample exactly; every unit has bytes,
//           a header with forbidden_zero_bit 0 and a nal_unit_type other
//           than 0, and a last byte other than 0 (a NAL unit ends in its
//           stop bit, or in 03 after cabac_zero_words; the recording drops
//           padding zeros, see NalUnitEnd).
//   JPEG:   begins with SOI (FF D8) and a marker's FF. Nothing is asked of
//           its end: hosts pad frames after EOI, and some send none.
//   HEVC:   as H.264, with HEVC's two-byte headers (nuh_temporal_id_plus1
//           not 0).
//   AV1:    see CouldBeStoredAv1Sample.
//   Opus:   see CouldBeStoredOpusPacket.
//   AAC:    not all zeros.
bool CouldBeStoredSample(StoredSampleCheck check, uint32_t size, SampleBytes& bytes);
bool CouldBeStoredSample(StoredSampleCheck check, const uint8_t* data, size_t size);

// One NAL unit of a stored H.264 or HEVC sample: where its bytes begin in the sample
// (after its length), how many there are, and its header byte.
struct StoredNalUnit {
  uint64_t offset;
  uint32_t size;
  uint8_t header;
};

// Calls unit for every NAL unit of a stored sample of size bytes, in order,
// while the sample passes the check of its syntax; returns whether it passed.
bool WalkStoredNalSample(NalSyntax syntax, uint32_t size, SampleBytes& bytes,
                         const std::function<void(const StoredNalUnit&)>& unit);

}  // namespace capmux

#endif  // CAPMUX_CODECS_STORED_SAMPLE_CHECK_H_
