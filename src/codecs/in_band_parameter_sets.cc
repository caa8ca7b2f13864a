/*
 * Walks a stored H.264 sample once, keeping the first SPS and first PPS it meets, then gives null
 * unless the walk returns true and both units' sizes fit an avcC; only then are their bytes copied
 * out.
 */
#include "codecs/in_band_parameter_sets.h"

#include "codecs/avc_config.h"

namespace capmux {
namespace {

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
constexpr uint32_t kMaxAvcConfigUnitSize = 0xFFFF;  // the avcC's lengths are 16 bits

}  // namespace

std::optional<ParameterSets> FindInBandParameterSets(uint32_t size, SampleBytes& bytes) {
  std::optional<StoredNalUnit> sps, pps;
  const bool whole = WalkStoredNalSample(NalSyntax::kH264, size, bytes, [&](const StoredNalUnit& unit) {
    const uint8_t type = unit.header & kNalTypeMask;
    // Later duplicates of either type are ignored.
    if (type == kNalTypeSps && !sps) sps = unit;
    if (type == kNalTypePps && !pps) pps = unit;
  });
  if (!whole || !sps || !pps || sps->size < kMinAvcSpsSize || sps->size > kMaxAvcConfigUnitSize ||
      pps->size > kMaxAvcConfigUnitSize) {
    return std::nullopt;
  }
  ParameterSets sets;
  sets.sps.resize(sps->size);
  sets.pps.resize(pps->size);
  // A read failure gives null, never half-filled sets.
  if (!bytes.Read(sps->offset, sets.sps.data(), sets.sps.size()) ||
      !bytes.Read(pps->offset, sets.pps.data(), sets.pps.size())) {
    return std::nullopt;
  }
  return sets;
}

}  // namespace capmux
