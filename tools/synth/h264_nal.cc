/*
 * Cuts H.264 buffers into NAL units and reframes them. Both splitters return spans into the
 * caller's bytes, so their results live only as long as that buffer. JoinLengthPrefixed puts each
 * unit behind a 4-byte length, and TakeParameterSets and ParseAvcC pick out the first SPS and PPS.
 */
#include "synth/h264_nal.h"

namespace capmux::synth {

namespace {

// Length of the start code at data[i], or 0 if there is none.
size_t StartCodeAt(std::span<const uint8_t> data, size_t i) {
  // Two zero bytes followed by 01 give 3, or followed by 00 01 give 4; each read is checked
  // against the buffer's end first.
  if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0) {
    if (data[i + 2] == 1) return 3;
    if (i + 4 <= data.size() && data[i + 2] == 0 && data[i + 3] == 1) return 4;
  }
  return 0;
}

size_t ReadBe(std::span<const uint8_t> data, size_t at, int bytes) {
  size_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at + i];
  return v;
}

}  // namespace

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> nals;
  size_t begin = 0;  // start of the current NAL once a start code was seen
  bool inNal = false;
  // Each start code found ends the previous unit, so a unit is only pushed once the next one
  // begins or the buffer ends.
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
  // The last unit runs to the end; a start code that ends the buffer leaves begin at the end and
  // adds nothing.
  if (inNal && begin < data.size()) nals.push_back(data.subspan(begin));
  return nals;
}

std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(std::span<const uint8_t> data,
                                                                         int lengthSize) {
  if (lengthSize < 1 || lengthSize > 4) return std::nullopt;
  const size_t prefix = static_cast<size_t>(lengthSize);
  std::vector<std::span<const uint8_t>> nals;
  size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < prefix) return std::nullopt;
    const size_t len = ReadBe(data, i, lengthSize);
    i += prefix;
    // Comparing with the bytes left avoids overflowing i + len; e.g. 00 00 00 02 AA BB with 4-byte
    // prefixes gives the one unit AA BB.
    if (len == 0 || len > data.size() - i) return std::nullopt;
    nals.push_back(data.subspan(i, len));
    i += len;
  }
  return nals;
}

std::vector<uint8_t> JoinLengthPrefixed(const std::vector<std::span<const uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (auto nal : nals) {
    const auto size = static_cast<uint32_t>(nal.size());
    // Shifts of 24, 16, 8 and 0 write the size big-endian, so 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data) {
  return JoinLengthPrefixed(SplitAnnexB(data));
}

bool StartsWithStartCode(std::span<const uint8_t> data) { return StartCodeAt(data, 0) != 0; }

int NalType(std::span<const uint8_t> nal) { return nal.empty() ? -1 : (nal[0] & 0x1f); }

void TakeParameterSets(const std::vector<std::span<const uint8_t>>& nals, ParameterSets& sets) {
  for (auto nal : nals) {
    if (NalType(nal) == kNalSps && sets.sps.empty()) sets.sps.assign(nal.begin(), nal.end());
    if (NalType(nal) == kNalPps && sets.pps.empty()) sets.pps.assign(nal.begin(), nal.end());
  }
}

std::optional<AvcConfig> ParseAvcC(std::span<const uint8_t> record) {
  // version, profile, compatibility, level, 6 bits + lengthSizeMinusOne,
  // 3 bits + SPS count, then the SPSs, a PPS count and the PPSs, each behind
  // a 16-bit length.
  if (record.size() < 7 || record[0] != 1) return std::nullopt;
  AvcConfig config;
  // The low two bits of byte 4 plus one give 1, 2 or 4; a result of 3 is refused.
  config.lengthSize = (record[4] & 3) + 1;
  if (config.lengthSize == 3) return std::nullopt;
  size_t at = 5;
  std::vector<std::span<const uint8_t>> nals;
  for (int list = 0; list < 2; ++list) {
    if (at >= record.size()) return std::nullopt;
    // The SPS count sits in the low 5 bits of byte 5, while the PPS count takes a whole byte.
    const size_t count = list == 0 ? (record[at] & 0x1f) : record[at];
    ++at;
    for (size_t i = 0; i < count; ++i) {
      if (record.size() - at < 2) return std::nullopt;
      const size_t len = ReadBe(record, at, 2);
      at += 2;
      if (len > record.size() - at) return std::nullopt;
      nals.push_back(record.subspan(at, len));
      at += len;
    }
  }
  // Only the first SPS and PPS are kept; the others were read just to check the record's lengths.
  TakeParameterSets(nals, config.sets);
  return config;
}

}  // namespace capmux::synth
