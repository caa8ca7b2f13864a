// The parameter sets an H.264 sample carries in band. Hosts whose encoder
// repeats them in every key frame may give the muxer none apart: a repair of
// a recording cut off before they came takes them from the samples.
#ifndef CAPMUX_CODECS_IN_BAND_PARAMETER_SETS_H_
#define CAPMUX_CODECS_IN_BAND_PARAMETER_SETS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/stored_sample_check.h"

namespace capmux {

struct ParameterSets {
  std::vector<uint8_t> sps, pps;
};

// The first SPS (nal_unit_type 7) and the first PPS (8) of a stored H.264
// sample of size bytes, when it passes the H.264 check and holds both in a
// form an avcC can carry: an SPS with its profile and level bytes, and
// lengths that fit its 16 bits.
std::optional<ParameterSets> FindInBandParameterSets(uint32_t size, SampleBytes& bytes);

}  // namespace capmux

#endif  // CAPMUX_CODECS_IN_BAND_PARAMETER_SETS_H_
