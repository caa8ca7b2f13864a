// H.264 byte stream helpers: the framing of tools/synth, and avcC records.
#include <stdexcept>

#include "synth/h264_nal.h"
#include "test_media.h"

namespace capmux::testing {

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data) {
  return synth::SplitAnnexB(data);
}

std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(std::span<const uint8_t> data) {
  return synth::SplitLengthPrefixed(data);
}

std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data) {
  return synth::AnnexBToLengthPrefixed(data);
}

int NalType(std::span<const uint8_t> nal) { return synth::NalType(nal); }

std::vector<uint8_t> MakeAvcC(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff || pps.size() > 0xffff)
    throw std::invalid_argument("MakeAvcC: bad parameter sets");
  auto put16 = [](std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  std::vector<uint8_t> out;
  out.push_back(1);       // configurationVersion
  out.push_back(sps[1]);  // AVCProfileIndication
  out.push_back(sps[2]);  // profile_compatibility
  out.push_back(sps[3]);  // AVCLevelIndication
  out.push_back(0xff);    // reserved bits + lengthSizeMinusOne = 3
  out.push_back(0xe1);    // reserved bits + one SPS
  put16(out, sps.size());
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  put16(out, pps.size());
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace capmux::testing
