// H.264 byte stream helpers: Annex B and length-prefixed NAL framing, avcC.
#include <stdexcept>

#include "test_media.h"

namespace capmux::testing {

namespace {

// Length of the start code at data[i], or 0 if there is none.
size_t StartCodeAt(std::span<const uint8_t> data, size_t i) {
  if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0) {
    if (data[i + 2] == 1) return 3;
    if (i + 4 <= data.size() && data[i + 2] == 0 && data[i + 3] == 1) return 4;
  }
  return 0;
}

void PutBe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<std::span<const uint8_t>> SplitAnnexB(
    std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> nals;
  size_t begin = 0;  // start of the current NAL; 0 until a start code is seen
  bool inNal = false;
  for (size_t i = 0; i < data.size();) {
    const size_t sc = StartCodeAt(data, i);
    if (sc == 0) {
      ++i;
      continue;
    }
    if (inNal) {
      // Zero bytes before a start code are trailing_zero_8bits, not payload.
      size_t end = i;
      while (end > begin && data[end - 1] == 0) --end;
      if (end > begin) nals.push_back(data.subspan(begin, end - begin));
    }
    i += sc;
    begin = i;
    inNal = true;
  }
  if (inNal && begin < data.size())
    nals.push_back(data.subspan(begin));
  return nals;
}

std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(
    std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> nals;
  size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 4) return std::nullopt;
    const size_t len = (size_t{data[i]} << 24) | (size_t{data[i + 1]} << 16) |
                       (size_t{data[i + 2]} << 8) | size_t{data[i + 3]};
    i += 4;
    if (len == 0 || len > data.size() - i) return std::nullopt;
    nals.push_back(data.subspan(i, len));
    i += len;
  }
  return nals;
}

std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + 16);
  for (auto nal : SplitAnnexB(data)) {
    PutBe(out, static_cast<uint32_t>(nal.size()), 4);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

int NalType(std::span<const uint8_t> nal) {
  return nal.empty() ? -1 : (nal[0] & 0x1f);
}

std::vector<uint8_t> MakeAvcC(std::span<const uint8_t> sps,
                              std::span<const uint8_t> pps) {
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff ||
      pps.size() > 0xffff)
    throw std::invalid_argument("MakeAvcC: bad parameter sets");
  std::vector<uint8_t> out;
  out.push_back(1);       // configurationVersion
  out.push_back(sps[1]);  // AVCProfileIndication
  out.push_back(sps[2]);  // profile_compatibility
  out.push_back(sps[3]);  // AVCLevelIndication
  out.push_back(0xff);    // reserved bits + lengthSizeMinusOne = 3
  out.push_back(0xe1);    // reserved bits + one SPS
  PutBe(out, static_cast<uint32_t>(sps.size()), 2);
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  PutBe(out, static_cast<uint32_t>(pps.size()), 2);
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace capmux::testing
