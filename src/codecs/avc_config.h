// The AVC decoder configuration record ('avcC' payload) built from one SPS
// and one PPS, with 4-byte NAL unit lengths.
#ifndef CAPMUX_CODECS_AVC_CONFIG_H_
#define CAPMUX_CODECS_AVC_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capmux {

// An SPS shorter than this lacks its profile, compatibility and level bytes.
constexpr size_t kMinAvcSpsSize = 4;

// Empty when the SPS is shorter than 4 bytes: its profile, compatibility and
// level bytes (1 to 3) would be missing. Lengths are stored in 16 bits.
std::vector<uint8_t> BuildAvcConfig(const uint8_t* sps, size_t spsSize, const uint8_t* pps,
                                    size_t ppsSize);

}  // namespace capmux

#endif  // CAPMUX_CODECS_AVC_CONFIG_H_
