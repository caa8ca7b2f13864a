// HEVC in MP4: the decoder configuration record ('hvcC' payload) of an
// 'hvc1' sample entry, and the boxes that entry carries. Hosts give the
// parameter sets apart (an hvcC record, or Annex B VPS, SPS and PPS) or only
// in band, in front of the first key frame, as GPU encoders do; either way
// the record is built here, and a repair builds the same one from the same
// bytes.
#ifndef CAPMUX_MP4_HEVC_CONFIG_H_
#define CAPMUX_MP4_HEVC_CONFIG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mp4/box_writer.h"

namespace capmux {

constexpr size_t kHevcNalHeaderSize = 2;

// nal_unit_type of an HEVC NAL unit header's first byte.
constexpr uint8_t HevcNalType(uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }

// Whether the 2 bytes at header can begin an HEVC NAL unit: forbidden_zero_bit
// clear and nuh_temporal_id_plus1 not 0 (two zero bytes read as neither).
constexpr bool IsValidHevcNalHeader(const uint8_t* header) {
  return (header[0] & 0x80) == 0 && (header[1] & 0x07) != 0;
}

// Whether data (a host configuration's data1) holds a VPS, an SPS and a PPS
// the record can be built from: an hvcC record (configurationVersion 1), or
// Annex B units.
bool HevcConfigHasParameterSets(std::span<const uint8_t> data);

// The hvcC payload: 23 bytes of profile, tier, level, chroma format and bit
// depths parsed from the SPS (as libavformat's ff_isom_write_hvcc fills
// them; lengthSizeMinusOne 3, as the samples are stored), then the arrays:
// VPS, SPS, PPS, and one prefix SEI holding the declarative messages
// (mastering display colour volume, content light level, alternative
// transfer characteristics) when there are any; no other SEI.
//
// The parameter sets come from hostConfig (an hvcC record or Annex B; may
// be empty) when it holds all three, else from keyFrame: a stored sample,
// every unit behind its 4-byte big-endian length (may be empty). The
// declarative SEI come from hostConfig, else from keyFrame's prefix SEI.
// Empty when neither holds all three sets, or the SPS does not parse.
std::vector<uint8_t> BuildHevcConfig(std::span<const uint8_t> hostConfig, std::span<const uint8_t> keyFrame);

// What a reader learns of a stream from its hvcC.
struct HevcStreamInfo {
  uint8_t profileIdc = 0;
  uint8_t tierFlag = 0;
  uint8_t levelIdc = 0;  // 30 x the level
  uint8_t chromaFormatIdc = 0;
  uint8_t bitDepthLuma = 8;
  uint8_t bitDepthChroma = 8;
  // The SPS's VUI colour description, when it has one.
  struct Colour {
    uint8_t primaries = 2, transfer = 2, matrix = 2;  // 2: unspecified
    bool fullRange = false;
  };
  std::optional<Colour> colour;
  // The payloads of the mastering display colour volume (24 bytes) and
  // content light level (4 bytes) SEI messages, as the 'mdcv' and 'clli'
  // boxes carry them.
  std::optional<std::array<uint8_t, 24>> masteringDisplay;
  std::optional<std::array<uint8_t, 4>> contentLightLevel;
};

// Null when hvcc is not a record BuildHevcConfig could have made.
std::optional<HevcStreamInfo> ParseHevcConfig(std::span<const uint8_t> hvcc);

// The boxes after an 'hvc1' entry's fixed fields: 'hvcC' with the record,
// 'colr' ('nclx') when the SPS's VUI describes the colours, and for PQ (16)
// or HLG (18) transfer 'mdcv' and 'clli' when the record's SEI carries them.
void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc);

}  // namespace capmux

#endif  // CAPMUX_MP4_HEVC_CONFIG_H_
