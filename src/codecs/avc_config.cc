/*
 * Builds an avcC record by copying the SPS's profile, compatibility and level bytes into a fixed
 * header, then storing one SPS and one PPS, each behind a 16-bit big-endian length, with NAL unit
 * lengths declared as 4 bytes.
 */
#include "codecs/avc_config.h"

namespace capmux {
namespace {

constexpr uint8_t kConfigurationVersion = 1;
constexpr uint8_t kLengthSizeMinusOne = 0xFF;   // 6 reserved bits set, NAL lengths of 4 bytes
constexpr uint8_t kOneSequenceParameterSet = 0xE1;  // 3 reserved bits set, count 1
constexpr uint8_t kOnePictureParameterSet = 1;

void PutLength16(std::vector<uint8_t>& out, size_t length) {
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
}

}  // namespace

std::vector<uint8_t> BuildAvcConfig(const uint8_t* sps, size_t spsSize, const uint8_t* pps,
                                    size_t ppsSize) {
  std::vector<uint8_t> record;
  if (sps == nullptr || spsSize < kMinAvcSpsSize) return record;
  // 11 fixed bytes: version, the three copied bytes, length size, SPS count, two SPS length bytes,
  // PPS count and two PPS length bytes.
  record.reserve(11 + spsSize + ppsSize);
  record.push_back(kConfigurationVersion);
  // These are the three bytes after the SPS's one-byte NAL header; the size check above makes sure
  // all of them are there.
  record.insert(record.end(), sps + 1, sps + 4);  // profile, compatibility, level
  record.push_back(kLengthSizeMinusOne);
  record.push_back(kOneSequenceParameterSet);
  PutLength16(record, spsSize);
  record.insert(record.end(), sps, sps + spsSize);
  record.push_back(kOnePictureParameterSet);
  PutLength16(record, ppsSize);
  // An empty PPS still gets its count of 1 and a zero length, and pps is not read.
  if (ppsSize > 0) record.insert(record.end(), pps, pps + ppsSize);
  return record;
}

}  // namespace capmux
