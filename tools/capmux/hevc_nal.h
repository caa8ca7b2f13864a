// HEVC framing as the remux and info meet it: NAL unit types, the parameter
// sets a decoder starts from, and the hvcC record (HEVC's avcC) that
// carries them in MP4 and Matroska.
#ifndef CAPMUX_TOOLS_CAPMUX_HEVC_NAL_H_
#define CAPMUX_TOOLS_CAPMUX_HEVC_NAL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capmux::tool {

constexpr int kHevcNalVps = 32;
constexpr int kHevcNalSps = 33;
constexpr int kHevcNalPps = 34;

// nal_unit_type of a NAL unit (without start code); -1 when it is shorter
// than its 2-byte header.
int HevcNalType(std::span<const uint8_t> nal);

struct HevcParameterSets {
  std::vector<uint8_t> vps, sps, pps;  // the first of each, without start codes
  bool complete() const { return !vps.empty() && !sps.empty() && !pps.empty(); }
};

// Fills the parameter sets still missing from the NAL units given.
void TakeHevcParameterSets(const std::vector<std::span<const uint8_t>>& nals, HevcParameterSets& sets);

// VPS, SPS and PPS, each behind a 4-byte start code: what a host hands over.
std::vector<uint8_t> HevcAnnexB(const HevcParameterSets& sets);

// What an HEVCDecoderConfigurationRecord says.
struct HvccRecord {
  int profileSpace = 0;
  int tier = 0;  // 0 Main, 1 High
  int profileIdc = 0;
  int levelIdc = 0;  // 30 times the level
  int chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitDepthLuma = 8, bitDepthChroma = 8;
  int lengthSize = 4;  // of the samples' NAL length prefixes
  HevcParameterSets sets;  // those its arrays hold
};

// Extradata that is not Annex B is an hvcC record (FFmpeg's rule too).
bool IsHvcc(std::span<const uint8_t> extradata);

// nullopt when the record is cut short, its arrays overrun it, or its
// length size is 3 bytes (which no reader takes).
std::optional<HvccRecord> ParseHvcc(std::span<const uint8_t> record);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_HEVC_NAL_H_
