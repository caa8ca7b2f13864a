// HEVC in MP4: the decoder configuration record ('hvcC' payload) of an
// 'hvc1' sample entry, and the boxes that entry carries. Hosts give the
// parameter sets apart (an hvcC record, or Annex B VPS, SPS and PPS) or only
// in band, in front of the first key frame, as GPU encoders do; either way
// the record is built here, and a repair builds the same one from the same
// bytes.
#ifndef CAPMUX_CODECS_HEVC_CONFIG_H_
#define CAPMUX_CODECS_HEVC_CONFIG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/hevc_parameter_sets.h"

namespace capmux {

// Whether data (a host configuration's data1) holds a VPS, an SPS and a PPS
// the record can be built from: an hvcC record (configurationVersion 1,
// whose arrays walk it exactly), or Annex B units (data beginning with a
// start code). Whether the sets parse is left to BuildHevcConfig.
bool HevcConfigHasParameterSets(std::span<const uint8_t> data);

// The hvcC payload: 23 bytes of profile, tier, level, chroma format and bit
// depths parsed from the parameter sets as libavformat's ff_isom_write_hvcc
// fills them (profile, tier and level merged over every VPS and SPS;
// min_spatial_segmentation_idc from the VUI, and with it parallelismType
// from the PPS; lengthSizeMinusOne 3, as the samples are stored), then the
// arrays: every VPS, every SPS, every PPS of the source in its order (arrays
// complete, as 'hvc1' needs), and one prefix SEI unit, made anew, holding
// the declarative messages (mastering display colour volume, content light
// level, alternative transfer characteristics; the first of each type, of
// its type's size) when there are any; no other SEI.
//
// The parameter sets come from hostConfig (an hvcC record or Annex B; may
// be empty) when its sets build a record, else from keyFrame: a stored
// sample, every unit behind its 4-byte big-endian length, read up to a
// length that runs past its end (may be empty). The declarative SEI come
// from hostConfig's prefix SEI when it has any, else from keyFrame's.
// Empty when neither source serves: it lacks one of the three, a VPS's
// profile_tier_level or an SPS up to the end of its VUI does not parse (or
// has values the record cannot carry), it has more sets of a kind than
// there are ids, or a unit longer than a 16-bit length.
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
  using Colour = HevcColourDescription;
  std::optional<Colour> colour;
  // The payloads of the mastering display colour volume (24 bytes) and
  // content light level (4 bytes) SEI messages, as the 'mdcv' and 'clli'
  // boxes carry them.
  std::optional<std::array<uint8_t, kHevcMasteringDisplaySize>> masteringDisplay;
  std::optional<std::array<uint8_t, kHevcContentLightLevelSize>> contentLightLevel;
};

// Null when hvcc is not a record BuildHevcConfig could have made: not
// version 1, arrays that do not walk it exactly, no VPS, SPS or PPS, a first
// SPS that does not parse, or an SEI unit whose messages run past its end.
// The fields of the header come from the header, the colours from the first
// SPS.
std::optional<HevcStreamInfo> ParseHevcConfig(std::span<const uint8_t> hvcc);

}  // namespace capmux

#endif  // CAPMUX_CODECS_HEVC_CONFIG_H_
