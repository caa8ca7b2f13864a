// HEVC's bitstream syntax as far as the hvcC record needs it: what a VPS,
// an SPS and a PPS say of the stream, and the declarative SEI messages that
// hold for all of it. A unit here is a whole NAL unit, its 2-byte header
// included, with its emulation prevention bytes; the parsers take them out.
#ifndef CAPMUX_CODECS_HEVC_PARAMETER_SETS_H_
#define CAPMUX_CODECS_HEVC_PARAMETER_SETS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capmux {

constexpr size_t kHevcNalHeaderSize = 2;

// nal_unit_type of an HEVC NAL unit header's first byte.
constexpr uint8_t HevcNalType(uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }

// Whether the 2 bytes at header can begin an HEVC NAL unit: forbidden_zero_bit
// clear and nuh_temporal_id_plus1 not 0 (two zero bytes read as neither).
constexpr bool IsValidHevcNalHeader(const uint8_t* header) {
  return (header[0] & 0x80) == 0 && (header[1] & 0x07) != 0;
}

// nal_unit_type values.
constexpr uint8_t kHevcVpsNalType = 32;
constexpr uint8_t kHevcSpsNalType = 33;
constexpr uint8_t kHevcPpsNalType = 34;
constexpr uint8_t kHevcPrefixSeiNalType = 39;

// The general part of a profile_tier_level(): what the record merges over
// every VPS and SPS.
struct HevcProfileTierLevel {
  uint8_t profileSpace = 0;
  uint8_t tierFlag = 0;
  uint8_t profileIdc = 0;
  uint32_t compatibilityFlags = 0;
  uint64_t constraintFlags = 0;  // 48 bits
  uint8_t levelIdc = 0;
};
constexpr unsigned kHevcConstraintFlagsBits = 48;

// A VUI's colour description.
struct HevcColourDescription {
  uint8_t primaries = 2, transfer = 2, matrix = 2;  // 2: unspecified
  bool fullRange = false;
};

struct HevcVpsInfo {
  uint32_t maxSubLayersMinus1 = 0;
  HevcProfileTierLevel ptl;
};

// The VPS up to its profile_tier_level; null when that is cut short or
// there are more sub-layers than the syntax allows.
std::optional<HevcVpsInfo> ParseHevcVps(std::span<const uint8_t> unit);

struct HevcSpsInfo {
  uint32_t maxSubLayersMinus1 = 0;
  bool temporalIdNested = false;
  HevcProfileTierLevel ptl;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  std::optional<HevcColourDescription> colour;
  std::optional<uint32_t> minSpatialSegmentationIdc;  // when the VUI has bitstream restrictions
};

// The SPS up to the end of its VUI; null when any of it is missing or a
// count or size in it is out of its range.
std::optional<HevcSpsInfo> ParseHevcSps(std::span<const uint8_t> unit);

// The hvcC's parallelismType values.
enum class HevcParallelism : uint8_t {
  kMixed = 0,  // also "unknown"
  kSlice = 1,
  kTile = 2,
  kWavefront = 3,
};

// The parallelism a PPS's tiles and wavefronts allow; null when it does not
// parse that far.
std::optional<HevcParallelism> ParseHevcPpsParallelism(std::span<const uint8_t> unit);

// The declarative SEI messages the record keeps, and their payloads' sizes.
constexpr uint32_t kHevcMasteringDisplaySei = 137;
constexpr uint32_t kHevcContentLightLevelSei = 144;
constexpr uint32_t kHevcAlternativeTransferSei = 147;
constexpr size_t kHevcMasteringDisplaySize = 24;  // 3 primaries and a white point (x, y in u16), 2 luminances in u32
constexpr size_t kHevcContentLightLevelSize = 4;  // max content and max frame-average light level, u16 each
constexpr size_t kHevcAlternativeTransferSize = 1;
static_assert(kHevcMasteringDisplaySize == (3 + 1) * 2 * 2 + 2 * 4);
static_assert(kHevcContentLightLevelSize == 2 * 2);

struct HevcSeiMessage {
  uint32_t payloadType = 0;
  std::vector<uint8_t> payload;
};

// The declarative messages of prefix SEI units in the order found: the
// first of each type whose payload has its type's size. A unit's messages
// before one that runs past its end count.
std::vector<HevcSeiMessage> DeclarativeHevcSeiMessages(std::span<const std::span<const uint8_t>> seiUnits);

// Whether every sei_message of an SEI unit lies within it.
bool HevcSeiMessagesIntact(std::span<const uint8_t> seiUnit);

// One prefix SEI unit (layer 0, nuh_temporal_id_plus1 1) holding messages,
// with its emulation prevention bytes.
std::vector<uint8_t> BuildHevcPrefixSeiUnit(const std::vector<HevcSeiMessage>& messages);

}  // namespace capmux

#endif  // CAPMUX_CODECS_HEVC_PARAMETER_SETS_H_
