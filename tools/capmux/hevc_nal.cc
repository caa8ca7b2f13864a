/*
 * Reads HEVC framing: the 6-bit NAL unit type of a unit, the first VPS, SPS and PPS among a list
 * of units, and the fields and parameter-set arrays of an hvcC record. ParseHvcc collects its
 * arrays' units as spans into the record and hands them to TakeHevcParameterSets, which copies
 * their bytes, so the result does not point into the input. HevcAnnexB writes the three sets back
 * behind 4-byte start codes.
 */
#include "hevc_nal.h"

#include "synth/h264_nal.h"

namespace capmux::tool {

namespace {

// The fixed part of an hvcC, up to and with numOfArrays.
constexpr size_t kHvccHeaderSize = 23;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

size_t Be16(std::span<const uint8_t> data, size_t at) { return size_t{data[at]} << 8 | data[at + 1]; }

}  // namespace

// The type is bits 1 to 6 of the first header byte: 0x40 gives (0x40 >> 1) & 0x3f = 32, a VPS.
int HevcNalType(std::span<const uint8_t> nal) { return nal.size() < 2 ? -1 : (nal[0] >> 1) & 0x3f; }

void TakeHevcParameterSets(const std::vector<std::span<const uint8_t>>& nals, HevcParameterSets& sets) {
  for (const auto nal : nals) {
    std::vector<uint8_t>* slot = nullptr;
    switch (HevcNalType(nal)) {
      case kHevcNalVps:
        slot = &sets.vps;
        break;
      case kHevcNalSps:
        slot = &sets.sps;
        break;
      case kHevcNalPps:
        slot = &sets.pps;
        break;
      default:
        continue;
    }
    // Only an empty slot is filled, so the first unit of each type wins, and sets filled by an
    // earlier call stay.
    if (slot->empty()) slot->assign(nal.begin(), nal.end());
  }
}

std::vector<uint8_t> HevcAnnexB(const HevcParameterSets& sets) {
  std::vector<uint8_t> out;
  // All three sets are written in VPS, SPS, PPS order; an empty one leaves a bare start code.
  for (const auto* nal : {&sets.vps, &sets.sps, &sets.pps}) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal->begin(), nal->end());
  }
  return out;
}

bool IsHvcc(std::span<const uint8_t> extradata) {
  return !extradata.empty() && !synth::StartsWithStartCode(extradata);
}

std::optional<HvccRecord> ParseHvcc(std::span<const uint8_t> record) {
  if (record.size() < kHvccHeaderSize) return std::nullopt;
  HvccRecord r;
  r.profileSpace = record[1] >> 6;
  r.tier = (record[1] >> 5) & 1;
  r.profileIdc = record[1] & 0x1f;
  r.levelIdc = record[12];
  r.chromaFormat = record[16] & 3;
  r.bitDepthLuma = (record[17] & 7) + 8;
  r.bitDepthChroma = (record[18] & 7) + 8;
  // The low two bits plus one: 3 gives 4-byte prefixes, 1 gives 2.
  r.lengthSize = (record[21] & 3) + 1;
  if (r.lengthSize == 3) return std::nullopt;
  // Each array: its NAL unit type, a count, then units behind 16-bit lengths.
  const size_t arrays = record[22];
  size_t at = kHvccHeaderSize;
  std::vector<std::span<const uint8_t>> nals;
  for (size_t a = 0; a < arrays; ++a) {
    // Each bound compares with the bytes left, record.size() - at, which the previous checks keep
    // from going below zero.
    if (record.size() - at < 3) return std::nullopt;
    const size_t count = Be16(record, at + 1);
    at += 3;
    for (size_t i = 0; i < count; ++i) {
      if (record.size() - at < 2) return std::nullopt;
      const size_t length = Be16(record, at);
      at += 2;
      if (length > record.size() - at) return std::nullopt;
      nals.push_back(record.subspan(at, length));
      at += length;
    }
  }
  TakeHevcParameterSets(nals, r.sets);
  return r;
}

}  // namespace capmux::tool
