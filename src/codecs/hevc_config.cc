/*
 * Builds and parses hvcC records. BuildHevcConfig sorts VPS, SPS, PPS and prefix SEI units from
 * the host configuration (an hvcC record or Annex B) and from a stored key frame (length-prefixed
 * units). It takes the first source whose parameter sets all fit and parse, and merges their
 * profile, tier, level and format fields into the header. It then writes one array for each kind
 * of parameter set, plus an SEI array when there are messages to keep. ParseHevcConfig walks a
 * record back into units, reads header bytes at fixed offsets, and takes colour from the first SPS
 * and HDR metadata from the SEI.
 */
#include "codecs/hevc_config.h"

#include <algorithm>
#include <limits>

#include "codecs/nal_units.h"

namespace capmux {
namespace {

// The most parameter sets of each kind a stream can have (their ids' ranges).
constexpr size_t kMaxVpsCount = 16;
constexpr size_t kMaxSpsCount = 16;
constexpr size_t kMaxPpsCount = 64;

// The record: a fixed header, then arrays of length-prefixed units.
constexpr uint8_t kConfigurationVersion = 1;
// Version, profile byte, 4 compatibility bytes, 6 constraint bytes, level, segmentation (2),
// parallelism, chroma, two bit depths, frame rate (2), the temporal byte and numOfArrays, written
// in this order by PutRecordHeader.
constexpr size_t kRecordHeaderSize = 23;
static_assert(kRecordHeaderSize == 1 + 1 + 4 + 6 + 1 + 2 + 1 + 1 + 1 + 1 + 2 + 1 + 1);
constexpr size_t kProfileAt = 1;          // general_profile_space (2), general_tier_flag (1), general_profile_idc (5)
// Version, profile byte, 4 compatibility and 6 constraint bytes come first: 1 + 1 + 4 + 6 = 12;
// chroma follows level, segmentation and parallelism at 12 + 1 + 2 + 1 = 16.
constexpr size_t kLevelAt = 12;           // general_level_idc
constexpr size_t kChromaFormatAt = 16;    // 6 reserved bits, chromaFormat (2)
constexpr size_t kBitDepthLumaAt = 17;    // 5 reserved bits, bitDepthLumaMinus8 (3)
constexpr size_t kBitDepthChromaAt = 18;  // 5 reserved bits, bitDepthChromaMinus8 (3)
constexpr size_t kNumOfArraysAt = 22;
static_assert(kNumOfArraysAt == kRecordHeaderSize - 1);
// numNalus is the 16 bits after the one-byte completeness and type field.
constexpr size_t kArrayHeaderSize = 3;  // array_completeness, reserved, NAL_unit_type; numNalus (16)
constexpr size_t kUnitLengthSize = 2;
constexpr uint8_t kArrayComplete = 0x80;
// Unit lengths are 16-bit fields, so longer units cannot go in a record.
constexpr size_t kMaxUnitSize = std::numeric_limits<uint16_t>::max();

constexpr uint16_t kMinSpatialSegmentationReserved = 0xF000;  // 4 reserved bits over 12
constexpr uint32_t kMaxMinSpatialSegmentationIdc = 0x0FFF;
constexpr uint8_t kTwoBitFieldReserved = 0xFC;
constexpr uint8_t kThreeBitFieldReserved = 0xF8;
constexpr uint16_t kAvgFrameRateUnspecified = 0;
constexpr uint8_t kConstantFrameRateUnknown = 0;
// The NAL length size minus one fills the low 2 bits of the temporal byte.
constexpr uint8_t kLengthSizeMinusOne = kNalLengthSize - 1;

// Transfer characteristics whose streams carry HDR metadata boxes.


uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
  // Callers have already checked that two bytes remain at at.
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void PutU16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

using UnitList = std::vector<std::span<const uint8_t>>;

// The units of one source, by kind, pointing into it.
struct HevcUnits {
  UnitList vps, sps, pps, prefixSei;

  void Add(std::span<const uint8_t> unit) {
    // Units too short for a header or with an invalid header are dropped, as are any other types.
    if (unit.size() < kHevcNalHeaderSize || !IsValidHevcNalHeader(unit.data())) return;
    switch (HevcNalType(unit[0])) {
      case kHevcVpsNalType:
        vps.push_back(unit);
        break;
      case kHevcSpsNalType:
        sps.push_back(unit);
        break;
      case kHevcPpsNalType:
        pps.push_back(unit);
        break;
      case kHevcPrefixSeiNalType:
        prefixSei.push_back(unit);
        break;
      default:
        break;
    }
  }
  // A source counts only with at least one of each parameter set; SEI is optional.
  bool HasParameterSets() const { return !vps.empty() && !sps.empty() && !pps.empty(); }
};

// Calls unit(bytes) for every unit of an hvcC record's arrays; false when the
// record is not version 1 or its arrays do not walk it exactly.
template <typename Unit>
bool ForEachRecordUnit(std::span<const uint8_t> record, Unit&& unit) {
  // Each step below compares against size - at before moving at, so at never passes the end and
  // the subtraction cannot wrap.
  if (record.size() < kRecordHeaderSize || record[0] != kConfigurationVersion) return false;
  size_t at = kRecordHeaderSize;
  for (uint32_t array = 0; array < record[kNumOfArraysAt]; ++array) {
    if (record.size() - at < kArrayHeaderSize) return false;
    // With one array of two 4-byte units, the walk ends at 23 + 3 + 2 × (2 + 4) = 38, which must
    // be the record's size.
    const uint16_t count = ReadU16(record, at + 1);
    at += kArrayHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      if (record.size() - at < kUnitLengthSize) return false;
      const uint16_t length = ReadU16(record, at);
      at += kUnitLengthSize;
      if (record.size() - at < length) return false;
      unit(record.subspan(at, length));
      at += length;
    }
  }
  // Bytes left after the last array fail the record just as a short one does.
  return at == record.size();
}

bool BeginsWithStartCode(std::span<const uint8_t> data) {
  constexpr uint8_t kShortStartCode[] = {0, 0, 1};
  constexpr uint8_t kLongStartCode[] = {0, 0, 0, 1};
  auto beginsWith = [data](std::span<const uint8_t> code) {
    return data.size() >= code.size() && std::equal(code.begin(), code.end(), data.begin());
  };
  return beginsWith(kShortStartCode) || beginsWith(kLongStartCode);
}

// A host configuration's units: an hvcC record's, or Annex B's. None when it
// is neither, or a record whose arrays do not walk it.
HevcUnits HostConfigUnits(std::span<const uint8_t> data) {
  HevcUnits units;
  // A first byte of 1 is read as a record; Annex B starts with 0. A record that does not walk
  // gives no units, not the ones seen before the fault.
  if (!data.empty() && data[0] == kConfigurationVersion) {
    if (!ForEachRecordUnit(data, [&units](std::span<const uint8_t> unit) { units.Add(unit); })) return {};
  } else if (BeginsWithStartCode(data)) {
    ForEachAnnexBUnit(data.data(), data.size(), [&units](const uint8_t* unit, size_t size) {
      units.Add({unit, size});
    });
  }
  return units;
}

// A stored sample's units, up to one whose length runs past the end (a
// sample cut off keeps the units before).
HevcUnits StoredSampleUnits(std::span<const uint8_t> sample) {
  HevcUnits units;
  // A full length field must remain. A zero-length unit is passed on and Add drops it.
  for (size_t at = 0; sample.size() - at >= kNalLengthSize;) {
    const uint32_t length = ReadNalLength(sample.data() + at);
    at += kNalLengthSize;
    if (length > sample.size() - at) break;
    units.Add(sample.subspan(at, length));
    at += length;
  }
  return units;
}

// The record's header fields, merged over every parameter set as
// libavformat merges them.
struct RecordHeader {
  HevcProfileTierLevel general;
  uint32_t minSpatialSegmentationIdc = 0;
  HevcParallelism parallelismType = HevcParallelism::kMixed;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  uint32_t numTemporalLayers = 0;
  bool temporalIdNested = false;
};

// The general profile, tier and level that cover every parameter set's: a
// higher tier's level wins, profile space and then profile the last and
// highest, compatibility and constraint flags those all of them set.
void MergeProfileTierLevel(HevcProfileTierLevel& merged, const HevcProfileTierLevel& ptl) {
  merged.profileSpace = ptl.profileSpace;
  // The level choice reads the old tier, so tier is merged after it: tier 0 level 120 then tier 1
  // level 93 gives tier 1 level 93.
  merged.levelIdc = merged.tierFlag < ptl.tierFlag ? ptl.levelIdc : std::max(merged.levelIdc, ptl.levelIdc);
  merged.tierFlag = std::max(merged.tierFlag, ptl.tierFlag);
  merged.profileIdc = std::max(merged.profileIdc, ptl.profileIdc);
  // ANDing keeps only the flags every set has; MakeRecordHeader starts them all set so that the
  // first set's flags pass through.
  merged.compatibilityFlags &= ptl.compatibilityFlags;
  merged.constraintFlags &= ptl.constraintFlags;
}

std::optional<RecordHeader> MakeRecordHeader(const HevcUnits& units) {
  constexpr uint64_t kAllConstraintFlags = (uint64_t{1} << kHevcConstraintFlagsBits) - 1;
  RecordHeader header;
  header.general.compatibilityFlags = std::numeric_limits<uint32_t>::max();
  header.general.constraintFlags = kAllConstraintFlags;
  for (const std::span<const uint8_t> unit : units.vps) {
    const std::optional<HevcVpsInfo> vps = ParseHevcVps(unit);
    // A VPS or SPS that does not parse fails the whole source, and BuildHevcConfig tries the next
    // one.
    if (!vps) return std::nullopt;
    MergeProfileTierLevel(header.general, vps->ptl);
    // The layer count is the largest sub-layer count of any VPS or SPS.
    header.numTemporalLayers = std::max(header.numTemporalLayers, vps->maxSubLayersMinus1 + 1);
  }
  std::optional<uint32_t> minSpatialSegmentationIdc;
  for (const std::span<const uint8_t> unit : units.sps) {
    const std::optional<HevcSpsInfo> sps = ParseHevcSps(unit);
    if (!sps) return std::nullopt;
    MergeProfileTierLevel(header.general, sps->ptl);
    header.numTemporalLayers = std::max(header.numTemporalLayers, sps->maxSubLayersMinus1 + 1);
    // Nesting, chroma format and bit depths are not merged: the last SPS sets them.
    header.temporalIdNested = sps->temporalIdNested;
    header.chromaFormatIdc = sps->chromaFormatIdc;
    header.bitDepthLumaMinus8 = sps->bitDepthLumaMinus8;
    header.bitDepthChromaMinus8 = sps->bitDepthChromaMinus8;
    if (sps->minSpatialSegmentationIdc) {
      // value_or seeds the first SPS that has a value with its own, so the result is the smallest
      // among those SPSs.
      minSpatialSegmentationIdc = std::min(minSpatialSegmentationIdc.value_or(*sps->minSpatialSegmentationIdc),
                                           *sps->minSpatialSegmentationIdc);
    }
  }
  // Out of range, or no SPS says: 0, unspecified.
  if (minSpatialSegmentationIdc && *minSpatialSegmentationIdc <= kMaxMinSpatialSegmentationIdc) {
    header.minSpatialSegmentationIdc = *minSpatialSegmentationIdc;
  }
  // The parallelism only qualifies a segmentation; without one it stays 0.
  if (header.minSpatialSegmentationIdc != 0) {
    for (const std::span<const uint8_t> unit : units.pps) {
      // The last PPS that reports a parallelism sets it; PPSs that report none leave it as it was.
      if (const std::optional<HevcParallelism> parallelism = ParseHevcPpsParallelism(unit)) {
        header.parallelismType = *parallelism;
      }
    }
  }
  return header;
}

void PutRecordHeader(std::vector<uint8_t>& record, const RecordHeader& header, size_t arrays) {
  const HevcProfileTierLevel& general = header.general;
  record.push_back(kConfigurationVersion);
  // Profile space in the top 2 bits, tier in bit 5, profile in the low 5 bits.
  record.push_back(static_cast<uint8_t>(general.profileSpace << 6 | general.tierFlag << 5 | general.profileIdc));
  PutU16(record, general.compatibilityFlags >> 16);
  PutU16(record, general.compatibilityFlags & 0xFFFF);
  // The constraint flags are written as three 16-bit pieces, highest first.
  PutU16(record, static_cast<uint32_t>(general.constraintFlags >> 32));
  PutU16(record, static_cast<uint32_t>(general.constraintFlags >> 16) & 0xFFFF);
  PutU16(record, static_cast<uint32_t>(general.constraintFlags) & 0xFFFF);
  record.push_back(general.levelIdc);
  // MakeRecordHeader keeps the idc at 0xFFF or below, so it stays clear of the 4 reserved bits.
  PutU16(record, kMinSpatialSegmentationReserved | header.minSpatialSegmentationIdc);
  record.push_back(kTwoBitFieldReserved | static_cast<uint8_t>(header.parallelismType));
  record.push_back(static_cast<uint8_t>(kTwoBitFieldReserved | header.chromaFormatIdc));
  record.push_back(static_cast<uint8_t>(kThreeBitFieldReserved | header.bitDepthLumaMinus8));
  record.push_back(static_cast<uint8_t>(kThreeBitFieldReserved | header.bitDepthChromaMinus8));
  PutU16(record, kAvgFrameRateUnspecified);
  // Bits from the top: constantFrameRate (2), numTemporalLayers (3), temporalIdNested (1),
  // lengthSizeMinusOne (2).
  record.push_back(static_cast<uint8_t>(kConstantFrameRateUnknown << 6 | header.numTemporalLayers << 3 |
                                        static_cast<uint32_t>(header.temporalIdNested) << 2 | kLengthSizeMinusOne));
  record.push_back(static_cast<uint8_t>(arrays));
}

void PutArray(std::vector<uint8_t>& record, uint8_t nalType, bool complete, const UnitList& units) {
  // Completeness is the top bit; the reserved bit stays 0 and the NAL type fills the low bits.
  record.push_back(static_cast<uint8_t>((complete ? kArrayComplete : 0) | nalType));
  PutU16(record, static_cast<uint32_t>(units.size()));
  for (const std::span<const uint8_t> unit : units) {
    PutU16(record, static_cast<uint32_t>(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
}

// A source with more sets than the id range allows, or any unit longer than a 16-bit length, is
// skipped.
bool FitsRecord(const UnitList& units, size_t maxCount) {
  return units.size() <= maxCount && std::all_of(units.begin(), units.end(), [](std::span<const uint8_t> unit) {
           return unit.size() <= kMaxUnitSize;
         });
}

}  // namespace

bool HevcConfigHasParameterSets(std::span<const uint8_t> data) { return HostConfigUnits(data).HasParameterSets(); }

std::vector<uint8_t> BuildHevcConfig(std::span<const uint8_t> hostConfig, std::span<const uint8_t> keyFrame) {
  const HevcUnits host = HostConfigUnits(hostConfig);
  const HevcUnits frame = StoredSampleUnits(keyFrame);
  const HevcUnits* sets = nullptr;
  std::optional<RecordHeader> header;
  // The host comes first, the key frame second; sets and header always come from the same source,
  // the first where both work.
  for (const HevcUnits* candidate : {&host, &frame}) {
    if (!candidate->HasParameterSets() || !FitsRecord(candidate->vps, kMaxVpsCount) ||
        !FitsRecord(candidate->sps, kMaxSpsCount) || !FitsRecord(candidate->pps, kMaxPpsCount)) {
      continue;
    }
    header = MakeRecordHeader(*candidate);
    if (header) {
      sets = candidate;
      break;
    }
  }
  if (sets == nullptr) return {};

  // SEI is chosen separately: the messages DeclarativeHevcSeiMessages keeps from the host, else
  // those from the frame, whichever source gave the parameter sets.
  std::vector<HevcSeiMessage> messages = DeclarativeHevcSeiMessages(host.prefixSei);
  if (messages.empty()) messages = DeclarativeHevcSeiMessages(frame.prefixSei);
  std::vector<uint8_t> seiUnit;
  // All kept messages go into a single prefix SEI unit, stored as a one-unit array.
  if (!messages.empty()) seiUnit = BuildHevcPrefixSeiUnit(messages);

  // The parameter sets are all here ('hvc1'): their arrays are complete;
  // the SEI array need not be.
  std::vector<uint8_t> record;
  constexpr size_t kParameterSetArrays = 3;  // VPS, SPS, PPS
  // numOfArrays is 3, or 4 with the SEI array.
  PutRecordHeader(record, *header, seiUnit.empty() ? kParameterSetArrays : kParameterSetArrays + 1);
  PutArray(record, kHevcVpsNalType, true, sets->vps);
  PutArray(record, kHevcSpsNalType, true, sets->sps);
  PutArray(record, kHevcPpsNalType, true, sets->pps);
  if (!seiUnit.empty()) PutArray(record, kHevcPrefixSeiNalType, false, UnitList{seiUnit});
  return record;
}

std::optional<HevcStreamInfo> ParseHevcConfig(std::span<const uint8_t> hvcc) {
  HevcUnits units;
  if (!ForEachRecordUnit(hvcc, [&units](std::span<const uint8_t> unit) { units.Add(unit); }) ||
      !units.HasParameterSets()) {
    return std::nullopt;
  }
  // Only the first SPS is parsed, for colour; everything else is read from the header bytes.
  const std::optional<HevcSpsInfo> sps = ParseHevcSps(units.sps.front());
  if (!sps) return std::nullopt;

  constexpr uint8_t kProfileIdcMask = 0x1F;
  constexpr uint8_t kChromaFormatMask = 0x03;
  constexpr uint8_t kBitDepthMinus8Mask = 0x07;
  constexpr uint8_t kBitDepthBase = 8;
  HevcStreamInfo info;
  info.profileIdc = hvcc[kProfileAt] & kProfileIdcMask;
  // The tier flag is bit 5 of the profile byte.
  info.tierFlag = (hvcc[kProfileAt] >> 5) & 1;
  info.levelIdc = hvcc[kLevelAt];
  info.chromaFormatIdc = hvcc[kChromaFormatAt] & kChromaFormatMask;
  info.bitDepthLuma = static_cast<uint8_t>(kBitDepthBase + (hvcc[kBitDepthLumaAt] & kBitDepthMinus8Mask));
  info.bitDepthChroma = static_cast<uint8_t>(kBitDepthBase + (hvcc[kBitDepthChromaAt] & kBitDepthMinus8Mask));
  info.colour = sps->colour;

  // If any SEI unit fails HevcSeiMessagesIntact, the whole record is rejected.
  if (!std::all_of(units.prefixSei.begin(), units.prefixSei.end(), HevcSeiMessagesIntact)) return std::nullopt;
  for (const HevcSeiMessage& message : DeclarativeHevcSeiMessages(units.prefixSei)) {
    if (message.payloadType == kHevcMasteringDisplaySei) {
      // emplace creates the optional's array, and the payload is then copied into it.
      std::copy(message.payload.begin(), message.payload.end(), info.masteringDisplay.emplace().begin());
    } else if (message.payloadType == kHevcContentLightLevelSei) {
      std::copy(message.payload.begin(), message.payload.end(), info.contentLightLevel.emplace().begin());
    }
  }
  return info;
}

}  // namespace capmux
