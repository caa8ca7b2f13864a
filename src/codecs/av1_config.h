// AV1 in MP4: the 'av1C' record of an 'av01' sample entry, and samples as
// temporal units of low-overhead OBUs. The sequence header comes from the
// host's configuration or, as encoders deliver it, in front of the first key
// frame; a repair finds it in the same stored bytes.
#ifndef CAPMUX_CODECS_AV1_CONFIG_H_
#define CAPMUX_CODECS_AV1_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "codecs/sample_bytes.h"

namespace capmux {

// The largest piece ForEachAv1SampleChunk makes up itself (an OBU header
// with the size field it gains); every other piece points into the packet.
constexpr size_t kMaxAv1MadePieceSize = 8;

// Calls sink(bytes, length) with the pieces of a temporal unit in the form
// MP4 stores it and returns their total length: the packet's OBUs in order,
// each with obu_has_size_field set and its size (leb128), temporal
// delimiters and padding OBUs left out. OBUs that have their size go on as
// they are, one piece while they follow each other, so the usual packet
// costs nothing; the one without (only the last can lack it) gets a header
// and size made up. A packet whose OBUs do not parse (forbidden bit set, a
// reserved type, a size past its end) is passed on whole, as it is all we
// have; a repair's check then finds it wanting.
size_t ForEachAv1SampleChunk(const uint8_t* data, size_t size,
                             const std::function<void(const uint8_t*, size_t)>& sink);

// Whether a packet's OBUs (up to the first that does not parse) hold a
// sequence header: a key frame decoding can start at carries one.
bool Av1TemporalUnitHasSequenceHeader(const uint8_t* data, size_t size);

// Whether data (a host configuration's data1) holds a sequence header: an
// av1C record (first byte 0x81) or OBUs, one of them a sequence header.
bool Av1ConfigHasSequenceHeader(std::span<const uint8_t> data);

// The av1C payload: marker and version (0x81), seq_profile,
// seq_level_idx_0, seq_tier_0, high_bitdepth, twelve_bit, mono_chrome,
// chroma subsampling and sample position parsed from the sequence header, no
// initial presentation delay; then the sequence header OBU with its size
// field (the shortest leb128). From hostConfig (av1C or OBUs, the last may
// lack its size; may be empty) when it holds one, else from keyFrame (a
// stored sample; may be empty). A host's metadata OBUs follow it, as
// libavformat keeps them: they hold for the stream, where a key frame's may
// hold for that frame alone. An av1C's fields are made again from its
// sequence header. Empty when neither holds a sequence header that parses.
std::vector<uint8_t> BuildAv1Config(std::span<const uint8_t> hostConfig, std::span<const uint8_t> keyFrame);

struct Av1StreamInfo {
  uint8_t profile = 0;
  uint8_t level = 0;  // seq_level_idx_0
  uint8_t tier = 0;
  uint8_t bitDepth = 8;
  bool monochrome = false;
  uint8_t subsamplingX = 1, subsamplingY = 1;
  struct Colour {
    uint8_t primaries = 2, transfer = 2, matrix = 2;
    bool fullRange = false;
  };
  std::optional<Colour> colour;  // when the color_config describes them
};

// Null when av1c is not a record BuildAv1Config could have made.
std::optional<Av1StreamInfo> ParseAv1Config(std::span<const uint8_t> av1c);


// Whether size bytes read through bytes could be a stored AV1 sample: OBUs
// whose headers are valid (forbidden bit clear, a type that is not reserved,
// size field set) and whose sizes walk the sample exactly; OBUs that end in
// trailing bits end in a byte other than 0, and a temporal delimiter has
// none. Tile data is not asked about its last byte: zeros there pass.
bool CouldBeStoredAv1Sample(uint32_t size, SampleBytes& bytes);

}  // namespace capmux

#endif  // CAPMUX_CODECS_AV1_CONFIG_H_
