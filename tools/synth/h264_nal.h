// H.264 byte-stream framing: Annex B start codes, length prefixes and the
// parameter sets of an avcC record.
#ifndef CAPMUX_TOOLS_SYNTH_H264_NAL_H_
#define CAPMUX_TOOLS_SYNTH_H264_NAL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capmux::synth {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// NAL units of an Annex B buffer (3- or 4-byte start codes), without their
// start codes. Bytes before the first start code are ignored.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data);

// NAL units of a buffer with `lengthSize`-byte big-endian length prefixes,
// or nullopt unless the lengths tile the buffer exactly (no zero lengths).
std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(std::span<const uint8_t> data,
                                                                         int lengthSize = 4);

// The NAL units again, each behind a 4-byte big-endian length.
std::vector<uint8_t> JoinLengthPrefixed(const std::vector<std::span<const uint8_t>>& nals);

// Annex B to 4-byte length prefixes.
std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data);

bool StartsWithStartCode(std::span<const uint8_t> data);

// nal_unit_type of a NAL unit (without start code); -1 when empty.
int NalType(std::span<const uint8_t> nal);

struct ParameterSets {
  std::vector<uint8_t> sps, pps;  // the first of each, without start codes
  bool complete() const { return !sps.empty() && !pps.empty(); }
};

// Fills the parameter sets still missing from the NAL units given.
void TakeParameterSets(const std::vector<std::span<const uint8_t>>& nals, ParameterSets& sets);

// An AVCDecoderConfigurationRecord ("avcC"): its NAL length size and first
// SPS and PPS, or nullopt when the record is malformed.
struct AvcConfig {
  int lengthSize = 4;
  ParameterSets sets;
};
std::optional<AvcConfig> ParseAvcC(std::span<const uint8_t> record);

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_H264_NAL_H_
