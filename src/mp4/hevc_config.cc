#include "mp4/hevc_config.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "mp4/nal_units.h"

namespace capmux {
namespace {

// nal_unit_type values.
constexpr uint8_t kVpsNalType = 32;
constexpr uint8_t kSpsNalType = 33;
constexpr uint8_t kPpsNalType = 34;
constexpr uint8_t kPrefixSeiNalType = 39;

// The most parameter sets of each kind a stream can have (their ids' ranges).
constexpr size_t kMaxVpsCount = 16;
constexpr size_t kMaxSpsCount = 16;
constexpr size_t kMaxPpsCount = 64;

// The prefix SEI unit the record carries: layer 0, nuh_temporal_id_plus1 1.
constexpr uint8_t kPrefixSeiHeader[kHevcNalHeaderSize] = {kPrefixSeiNalType << 1, 0x01};

// The declarative SEI messages the record keeps, and their payloads' sizes.
constexpr uint32_t kMasteringDisplaySei = 137;
constexpr uint32_t kContentLightLevelSei = 144;
constexpr uint32_t kAlternativeTransferSei = 147;
constexpr size_t kMasteringDisplaySize = 24;  // 3 primaries and a white point (x, y in u16), 2 luminances in u32
constexpr size_t kContentLightLevelSize = 4;  // max content and max frame-average light level, u16 each
constexpr size_t kAlternativeTransferSize = 1;
static_assert(kMasteringDisplaySize == (3 + 1) * 2 * 2 + 2 * 4);
static_assert(kContentLightLevelSize == 2 * 2);
static_assert(kMasteringDisplaySize == std::tuple_size_v<decltype(HevcStreamInfo::masteringDisplay)::value_type>);
static_assert(kContentLightLevelSize == std::tuple_size_v<decltype(HevcStreamInfo::contentLightLevel)::value_type>);

constexpr uint8_t kSeiValueExtension = 0xFF;  // payloadType and payloadSize go on in the next byte
constexpr uint8_t kRbspStopByte = 0x80;       // rbsp_trailing_bits of a byte-aligned RBSP
constexpr uint8_t kEmulationPrevention = 0x03;

// The record: a fixed header, then arrays of length-prefixed units.
constexpr uint8_t kConfigurationVersion = 1;
constexpr size_t kRecordHeaderSize = 23;
static_assert(kRecordHeaderSize == 1 + 1 + 4 + 6 + 1 + 2 + 1 + 1 + 1 + 1 + 2 + 1 + 1);
constexpr size_t kProfileAt = 1;          // general_profile_space (2), general_tier_flag (1), general_profile_idc (5)
constexpr size_t kLevelAt = 12;           // general_level_idc
constexpr size_t kChromaFormatAt = 16;    // 6 reserved bits, chromaFormat (2)
constexpr size_t kBitDepthLumaAt = 17;    // 5 reserved bits, bitDepthLumaMinus8 (3)
constexpr size_t kBitDepthChromaAt = 18;  // 5 reserved bits, bitDepthChromaMinus8 (3)
constexpr size_t kNumOfArraysAt = 22;
static_assert(kNumOfArraysAt == kRecordHeaderSize - 1);
constexpr size_t kArrayHeaderSize = 3;  // array_completeness, reserved, NAL_unit_type; numNalus (16)
constexpr size_t kUnitLengthSize = 2;
constexpr uint8_t kArrayComplete = 0x80;
constexpr size_t kMaxUnitSize = std::numeric_limits<uint16_t>::max();

constexpr uint16_t kMinSpatialSegmentationReserved = 0xF000;  // 4 reserved bits over 12
constexpr uint32_t kMaxMinSpatialSegmentationIdc = 0x0FFF;
constexpr uint8_t kTwoBitFieldReserved = 0xFC;
constexpr uint8_t kThreeBitFieldReserved = 0xF8;
constexpr uint16_t kAvgFrameRateUnspecified = 0;
constexpr uint8_t kConstantFrameRateUnknown = 0;
constexpr uint8_t kLengthSizeMinusOne = kNalLengthSize - 1;

// parallelismType.
constexpr uint8_t kMixedParallelism = 0;  // also "unknown"
constexpr uint8_t kSliceParallelism = 1;
constexpr uint8_t kTileParallelism = 2;
constexpr uint8_t kWavefrontParallelism = 3;

// What the record's fields and the syntax allow.
constexpr uint32_t kMaxSubLayersMinus1 = 6;
constexpr uint32_t kMaxChromaFormatIdc = 3;
constexpr uint32_t kChroma444 = 3;
constexpr uint32_t kMaxBitDepthMinus8 = 7;
constexpr uint32_t kMaxLog2PocLsbMinus4 = 12;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxDpbSize = 16;
constexpr uint32_t kMaxLongTermRefPicsSps = 32;
constexpr uint32_t kMaxCpbCount = 32;
constexpr uint32_t kExtendedSar = 255;

// Transfer characteristics whose streams carry HDR metadata boxes.
constexpr uint8_t kTransferPq = 16;
constexpr uint8_t kTransferHlg = 18;

constexpr uint32_t kBoxHeaderSize = 8;
constexpr uint32_t kColrBoxSize = kBoxHeaderSize + 4 + 3 * 2 + 1;  // 'nclx', three u16 codes, full-range byte
constexpr uint32_t kMdcvBoxSize = kBoxHeaderSize + kMasteringDisplaySize;
constexpr uint32_t kClliBoxSize = kBoxHeaderSize + kContentLightLevelSize;
static_assert(kColrBoxSize == 19 && kMdcvBoxSize == 32 && kClliBoxSize == 12);
constexpr uint8_t kFullRangeFlag = 0x80;

// Big-endian bits of an RBSP. Reading past the end gives zeros and fails the
// reader for good: callers check ok() once after a run of fields.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint32_t Bits(unsigned count) {
    if (count > BitsLeft()) {
      Fail();
      return 0;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      value = value << 1 | ((bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1);
    }
    return value;
  }
  uint64_t Bits64(unsigned count) {
    const unsigned high = count > 32 ? count - 32 : 0;
    const uint64_t upper = Bits(high);
    return upper << (count - high) | Bits(count - high);
  }
  bool Flag() { return Bits(1) != 0; }
  void Skip(size_t count) {
    if (count > BitsLeft()) {
      Fail();
      return;
    }
    position_ += count;
  }
  // ue(v): up to 31 leading zeros, as every field read with it fits 32 bits.
  uint32_t Ue() {
    unsigned zeros = 0;
    while (ok_ && !Flag()) {
      if (++zeros > kMaxUeLeadingZeros) Fail();
    }
    if (!ok_) return 0;
    return ((uint32_t{1} << zeros) - 1) + Bits(zeros);
  }
  int32_t Se() {
    const uint32_t code = Ue();
    return (code & 1) != 0 ? static_cast<int32_t>((code >> 1) + 1) : -static_cast<int32_t>(code >> 1);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr unsigned kMaxUeLeadingZeros = 31;

  size_t BitsLeft() const { return bytes_.size() * 8 - position_; }
  void Fail() {
    ok_ = false;
    position_ = bytes_.size() * 8;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void PutU16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The RBSP of a unit after its header: without the 03 of every 00 00 03.
std::vector<uint8_t> UnitRbsp(std::span<const uint8_t> unit) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(unit.size());
  unsigned zeros = 0;
  for (size_t i = kHevcNalHeaderSize; i < unit.size(); ++i) {
    const uint8_t byte = unit[i];
    if (zeros >= 2 && byte == kEmulationPrevention) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// A unit's bytes from its RBSP: an 03 before any 00 to 03 that follows two zeros.
void PutEmulationPrevented(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
  unsigned zeros = 0;
  for (const uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= kEmulationPrevention) {
      out.push_back(kEmulationPrevention);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

struct ProfileTierLevel {
  uint8_t profileSpace = 0;
  uint8_t tierFlag = 0;
  uint8_t profileIdc = 0;
  uint32_t compatibilityFlags = 0;
  uint64_t constraintFlags = 0;  // 48 bits
  uint8_t levelIdc = 0;
};

// profile_tier_level(1, maxSubLayersMinus1): the general values; the
// sub-layers' are skipped.
bool ReadProfileTierLevel(BitReader& bits, uint32_t maxSubLayersMinus1, ProfileTierLevel& ptl) {
  constexpr unsigned kConstraintBits = 48;
  constexpr unsigned kSubLayerProfileBits = 2 + 1 + 5 + 32 + kConstraintBits;
  constexpr unsigned kLevelBits = 8;
  constexpr uint32_t kSubLayerSlots = 8;  // reserved_zero_2bits fill the slots up to 8
  ptl.profileSpace = static_cast<uint8_t>(bits.Bits(2));
  ptl.tierFlag = static_cast<uint8_t>(bits.Bits(1));
  ptl.profileIdc = static_cast<uint8_t>(bits.Bits(5));
  ptl.compatibilityFlags = bits.Bits(32);
  ptl.constraintFlags = bits.Bits64(kConstraintBits);
  ptl.levelIdc = static_cast<uint8_t>(bits.Bits(kLevelBits));
  bool profilePresent[kMaxSubLayersMinus1] = {};
  bool levelPresent[kMaxSubLayersMinus1] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = bits.Flag();
    levelPresent[i] = bits.Flag();
  }
  if (maxSubLayersMinus1 > 0) bits.Skip(2 * (kSubLayerSlots - maxSubLayersMinus1));
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) bits.Skip(kSubLayerProfileBits);
    if (levelPresent[i]) bits.Skip(kLevelBits);
  }
  return bits.ok();
}

struct VpsInfo {
  uint32_t maxSubLayersMinus1 = 0;
  ProfileTierLevel ptl;
};

std::optional<VpsInfo> ParseVps(std::span<const uint8_t> unit) {
  const std::vector<uint8_t> rbsp = UnitRbsp(unit);
  BitReader bits(rbsp);
  VpsInfo vps;
  bits.Skip(4 + 1 + 1 + 6);  // vps_video_parameter_set_id, base layer internal and available, vps_max_layers_minus1
  vps.maxSubLayersMinus1 = bits.Bits(3);
  bits.Skip(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
  if (!bits.ok() || vps.maxSubLayersMinus1 > kMaxSubLayersMinus1 ||
      !ReadProfileTierLevel(bits, vps.maxSubLayersMinus1, vps.ptl)) {
    return std::nullopt;
  }
  return vps;
}

struct SpsInfo {
  uint32_t maxSubLayersMinus1 = 0;
  bool temporalIdNested = false;
  ProfileTierLevel ptl;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  std::optional<HevcStreamInfo::Colour> colour;
  std::optional<uint32_t> minSpatialSegmentationIdc;  // when the VUI has bitstream restrictions
};

void SkipScalingListData(BitReader& bits) {
  constexpr uint32_t kSizeIds = 4;
  constexpr uint32_t kMatrixIds = 6;
  constexpr uint32_t kLargestSizeId = 3;  // 32x32: only matrices 0 and 3
  constexpr uint32_t kMaxCoefficients = 64;
  for (uint32_t sizeId = 0; sizeId < kSizeIds && bits.ok(); ++sizeId) {
    for (uint32_t matrixId = 0; matrixId < kMatrixIds; matrixId += sizeId == kLargestSizeId ? 3 : 1) {
      if (!bits.Flag()) {  // scaling_list_pred_mode_flag
        bits.Ue();         // scaling_list_pred_matrix_id_delta
        continue;
      }
      const uint32_t coefficients = std::min(kMaxCoefficients, uint32_t{1} << (4 + (sizeId << 1)));
      if (sizeId > 1) bits.Se();  // scaling_list_dc_coef_minus8
      for (uint32_t k = 0; k < coefficients; ++k) bits.Se();  // scaling_list_delta_coef
    }
  }
}

// st_ref_pic_set(index) of an SPS. numDeltaPocs holds NumDeltaPocs of the
// sets before, which a set predicted from the one before it needs.
bool SkipShortTermRefPicSet(BitReader& bits, uint32_t index, uint32_t* numDeltaPocs) {
  if (index != 0 && bits.Flag()) {  // inter_ref_pic_set_prediction_flag
    // In an SPS the set is predicted from the one before: no delta_idx_minus1.
    bits.Skip(1);  // delta_rps_sign
    bits.Ue();     // abs_delta_rps_minus1
    uint32_t count = 0;
    for (uint32_t j = 0; j <= numDeltaPocs[index - 1] && bits.ok(); ++j) {
      const bool usedByCurrPic = bits.Flag();
      if (usedByCurrPic || bits.Flag()) ++count;  // use_delta_flag, 1 when absent
    }
    numDeltaPocs[index] = count;
    return bits.ok() && count <= kMaxDpbSize;
  }
  const uint32_t negative = bits.Ue();
  const uint32_t positive = bits.Ue();
  if (!bits.ok() || negative > kMaxDpbSize || positive > kMaxDpbSize) return false;
  for (uint32_t i = 0; i < negative + positive; ++i) {
    bits.Ue();     // delta_poc_s0_minus1 or delta_poc_s1_minus1
    bits.Skip(1);  // used_by_curr_pic_s0_flag or used_by_curr_pic_s1_flag
  }
  numDeltaPocs[index] = negative + positive;
  return bits.ok();
}

void SkipSubLayerHrdParameters(BitReader& bits, uint32_t cpbCount, bool subPicParameters) {
  for (uint32_t i = 0; i < cpbCount; ++i) {
    bits.Ue();  // bit_rate_value_minus1
    bits.Ue();  // cpb_size_value_minus1
    if (subPicParameters) {
      bits.Ue();  // cpb_size_du_value_minus1
      bits.Ue();  // bit_rate_du_value_minus1
    }
    bits.Skip(1);  // cbr_flag
  }
}

// hrd_parameters(1, maxSubLayersMinus1).
bool SkipHrdParameters(BitReader& bits, uint32_t maxSubLayersMinus1) {
  const bool nalParameters = bits.Flag();
  const bool vclParameters = bits.Flag();
  bool subPicParameters = false;
  if (nalParameters || vclParameters) {
    subPicParameters = bits.Flag();
    // tick_divisor_minus2, du_cpb_removal_delay_increment_length_minus1,
    // sub_pic_cpb_params_in_pic_timing_sei_flag, dpb_output_delay_du_length_minus1
    if (subPicParameters) bits.Skip(8 + 5 + 1 + 5);
    bits.Skip(4 + 4);  // bit_rate_scale, cpb_size_scale
    if (subPicParameters) bits.Skip(4);  // cpb_size_du_scale
    // initial_cpb_removal_delay_length_minus1, au_cpb_removal_delay_length_minus1, dpb_output_delay_length_minus1
    bits.Skip(5 + 5 + 5);
  }
  for (uint32_t i = 0; i <= maxSubLayersMinus1 && bits.ok(); ++i) {
    // A fixed rate in general is one within every coded video sequence.
    bool fixedRateWithinCvs = bits.Flag();                  // fixed_pic_rate_general_flag
    if (!fixedRateWithinCvs) fixedRateWithinCvs = bits.Flag();  // fixed_pic_rate_within_cvs_flag
    bool lowDelay = false;
    if (fixedRateWithinCvs) {
      bits.Ue();  // elemental_duration_in_tc_minus1
    } else {
      lowDelay = bits.Flag();
    }
    uint32_t cpbCount = 1;
    if (!lowDelay) {
      const uint32_t cpbCountMinus1 = bits.Ue();
      if (cpbCountMinus1 >= kMaxCpbCount) return false;
      cpbCount = cpbCountMinus1 + 1;
    }
    if (nalParameters) SkipSubLayerHrdParameters(bits, cpbCount, subPicParameters);
    if (vclParameters) SkipSubLayerHrdParameters(bits, cpbCount, subPicParameters);
  }
  return bits.ok();
}

// vui_parameters(): the colour description and min_spatial_segmentation_idc.
bool ReadVui(BitReader& bits, SpsInfo& sps) {
  if (bits.Flag()) {                                // aspect_ratio_info_present_flag
    if (bits.Bits(8) == kExtendedSar) bits.Skip(16 + 16);  // sar_width, sar_height
  }
  if (bits.Flag()) bits.Skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (bits.Flag()) {              // video_signal_type_present_flag
    bits.Skip(3);                 // video_format
    const bool fullRange = bits.Flag();
    if (bits.Flag()) {  // colour_description_present_flag
      HevcStreamInfo::Colour colour;
      colour.primaries = static_cast<uint8_t>(bits.Bits(8));
      colour.transfer = static_cast<uint8_t>(bits.Bits(8));
      colour.matrix = static_cast<uint8_t>(bits.Bits(8));
      colour.fullRange = fullRange;
      sps.colour = colour;
    }
  }
  if (bits.Flag()) {  // chroma_loc_info_present_flag
    bits.Ue();        // chroma_sample_loc_type_top_field
    bits.Ue();        // chroma_sample_loc_type_bottom_field
  }
  bits.Skip(1 + 1 + 1);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
  if (bits.Flag()) {     // default_display_window_flag
    for (int i = 0; i < 4; ++i) bits.Ue();  // left, right, top and bottom offsets
  }
  if (bits.Flag()) {         // vui_timing_info_present_flag
    bits.Skip(32 + 32);      // vui_num_units_in_tick, vui_time_scale
    if (bits.Flag()) bits.Ue();  // vui_poc_proportional_to_timing_flag, vui_num_ticks_poc_diff_one_minus1
    if (bits.Flag() && !SkipHrdParameters(bits, sps.maxSubLayersMinus1)) return false;
  }
  if (bits.Flag()) {  // bitstream_restriction_flag
    // tiles_fixed_structure_flag, motion_vectors_over_pic_boundaries_flag, restricted_ref_pic_lists_flag
    bits.Skip(1 + 1 + 1);
    sps.minSpatialSegmentationIdc = bits.Ue();
    bits.Ue();  // max_bytes_per_pic_denom
    bits.Ue();  // max_bits_per_min_cu_denom
    bits.Ue();  // log2_max_mv_length_horizontal
    bits.Ue();  // log2_max_mv_length_vertical
  }
  return bits.ok();
}

// The SPS up to the end of its VUI; null when any of it is missing or out
// of the record's range.
std::optional<SpsInfo> ParseSps(std::span<const uint8_t> unit) {
  const std::vector<uint8_t> rbsp = UnitRbsp(unit);
  BitReader bits(rbsp);
  SpsInfo sps;
  bits.Skip(4);  // sps_video_parameter_set_id
  sps.maxSubLayersMinus1 = bits.Bits(3);
  sps.temporalIdNested = bits.Flag();
  if (!bits.ok() || sps.maxSubLayersMinus1 > kMaxSubLayersMinus1 ||
      !ReadProfileTierLevel(bits, sps.maxSubLayersMinus1, sps.ptl)) {
    return std::nullopt;
  }
  bits.Ue();  // sps_seq_parameter_set_id
  sps.chromaFormatIdc = bits.Ue();
  if (sps.chromaFormatIdc > kMaxChromaFormatIdc) return std::nullopt;
  if (sps.chromaFormatIdc == kChroma444) bits.Skip(1);  // separate_colour_plane_flag
  bits.Ue();  // pic_width_in_luma_samples
  bits.Ue();  // pic_height_in_luma_samples
  if (bits.Flag()) {  // conformance_window_flag
    for (int i = 0; i < 4; ++i) bits.Ue();  // left, right, top and bottom offsets
  }
  sps.bitDepthLumaMinus8 = bits.Ue();
  sps.bitDepthChromaMinus8 = bits.Ue();
  const uint32_t log2MaxPocLsbMinus4 = bits.Ue();
  if (sps.bitDepthLumaMinus8 > kMaxBitDepthMinus8 || sps.bitDepthChromaMinus8 > kMaxBitDepthMinus8 ||
      log2MaxPocLsbMinus4 > kMaxLog2PocLsbMinus4) {
    return std::nullopt;
  }
  // sps_sub_layer_ordering_info_present_flag: every sub-layer's, or the highest's only.
  for (uint32_t i = bits.Flag() ? 0 : sps.maxSubLayersMinus1; i <= sps.maxSubLayersMinus1; ++i) {
    bits.Ue();  // sps_max_dec_pic_buffering_minus1
    bits.Ue();  // sps_max_num_reorder_pics
    bits.Ue();  // sps_max_latency_increase_plus1
  }
  bits.Ue();  // log2_min_luma_coding_block_size_minus3
  bits.Ue();  // log2_diff_max_min_luma_coding_block_size
  bits.Ue();  // log2_min_luma_transform_block_size_minus2
  bits.Ue();  // log2_diff_max_min_luma_transform_block_size
  bits.Ue();  // max_transform_hierarchy_depth_inter
  bits.Ue();  // max_transform_hierarchy_depth_intra
  if (bits.Flag() && bits.Flag()) SkipScalingListData(bits);  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
  bits.Skip(1 + 1);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (bits.Flag()) {  // pcm_enabled_flag
    bits.Skip(4 + 4);  // pcm_sample_bit_depth_luma_minus1, pcm_sample_bit_depth_chroma_minus1
    bits.Ue();         // log2_min_pcm_luma_coding_block_size_minus3
    bits.Ue();         // log2_diff_max_min_pcm_luma_coding_block_size
    bits.Skip(1);      // pcm_loop_filter_disabled_flag
  }
  const uint32_t shortTermRefPicSets = bits.Ue();
  if (!bits.ok() || shortTermRefPicSets > kMaxShortTermRefPicSets) return std::nullopt;
  uint32_t numDeltaPocs[kMaxShortTermRefPicSets] = {};
  for (uint32_t i = 0; i < shortTermRefPicSets; ++i) {
    if (!SkipShortTermRefPicSet(bits, i, numDeltaPocs)) return std::nullopt;
  }
  if (bits.Flag()) {  // long_term_ref_pics_present_flag
    const uint32_t longTermRefPics = bits.Ue();
    if (longTermRefPics > kMaxLongTermRefPicsSps) return std::nullopt;
    // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
    bits.Skip(static_cast<size_t>(longTermRefPics) * (log2MaxPocLsbMinus4 + 4 + 1));
  }
  bits.Skip(1 + 1);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
  if (bits.Flag() && !ReadVui(bits, sps)) return std::nullopt;  // vui_parameters_present_flag
  if (!bits.ok()) return std::nullopt;
  return sps;
}

// The parallelism a PPS's tiles and wavefronts allow; null when it does not parse.
std::optional<uint8_t> ParsePpsParallelism(std::span<const uint8_t> unit) {
  const std::vector<uint8_t> rbsp = UnitRbsp(unit);
  BitReader bits(rbsp);
  bits.Ue();  // pps_pic_parameter_set_id
  bits.Ue();  // pps_seq_parameter_set_id
  // dependent_slice_segments_enabled_flag, output_flag_present_flag, num_extra_slice_header_bits,
  // sign_data_hiding_enabled_flag, cabac_init_present_flag
  bits.Skip(1 + 1 + 3 + 1 + 1);
  bits.Ue();         // num_ref_idx_l0_default_active_minus1
  bits.Ue();         // num_ref_idx_l1_default_active_minus1
  bits.Se();         // init_qp_minus26
  bits.Skip(1 + 1);  // constrained_intra_pred_flag, transform_skip_enabled_flag
  if (bits.Flag()) bits.Ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  bits.Se();  // pps_cb_qp_offset
  bits.Se();  // pps_cr_qp_offset
  // pps_slice_chroma_qp_offsets_present_flag, weighted_pred_flag, weighted_bipred_flag,
  // transquant_bypass_enabled_flag
  bits.Skip(1 + 1 + 1 + 1);
  const bool tiles = bits.Flag();
  const bool wavefronts = bits.Flag();  // entropy_coding_sync_enabled_flag
  if (!bits.ok()) return std::nullopt;
  if (tiles && wavefronts) return kMixedParallelism;
  if (wavefronts) return kWavefrontParallelism;
  if (tiles) return kTileParallelism;
  return kSliceParallelism;
}

// Calls message(payloadType, payload) for every sei_message of an SEI RBSP.
// False when one runs past the end (the messages before it were passed on).
template <typename Message>
bool ForEachSeiMessage(std::span<const uint8_t> rbsp, Message&& message) {
  // The last byte that is not zero holds the stop bit: more_rbsp_data ends there.
  size_t end = rbsp.size();
  while (end > 0 && rbsp[end - 1] == 0) --end;
  size_t at = 0;
  auto readValue = [&](uint32_t& value) {
    value = 0;
    for (; at < end && rbsp[at] == kSeiValueExtension; ++at) value += kSeiValueExtension;
    if (at == end) return false;
    value += rbsp[at++];
    return true;
  };
  while (at < end && !(at + 1 == end && rbsp[at] == kRbspStopByte)) {
    uint32_t payloadType = 0;
    uint32_t payloadSize = 0;
    if (!readValue(payloadType) || !readValue(payloadSize) || payloadSize > end - at) return false;
    message(payloadType, rbsp.subspan(at, payloadSize));
    at += payloadSize;
  }
  return true;
}

// A declarative message's payload has the size of its type's fields;
// another size is not a message the record can vouch for.
bool IsDeclarativeSei(uint32_t payloadType, size_t payloadSize) {
  switch (payloadType) {
    case kMasteringDisplaySei:
      return payloadSize == kMasteringDisplaySize;
    case kContentLightLevelSei:
      return payloadSize == kContentLightLevelSize;
    case kAlternativeTransferSei:
      return payloadSize == kAlternativeTransferSize;
    default:
      return false;
  }
}

struct SeiMessage {
  uint32_t payloadType = 0;
  std::vector<uint8_t> payload;
};

using UnitList = std::vector<std::span<const uint8_t>>;

// The declarative messages of prefix SEI units in the order found, the first
// of each type.
std::vector<SeiMessage> DeclarativeSeiMessages(const UnitList& seiUnits) {
  std::vector<SeiMessage> kept;
  for (const std::span<const uint8_t> unit : seiUnits) {
    const std::vector<uint8_t> rbsp = UnitRbsp(unit);
    ForEachSeiMessage(rbsp, [&kept](uint32_t payloadType, std::span<const uint8_t> payload) {
      const bool seen = std::any_of(kept.begin(), kept.end(),
                                    [&](const SeiMessage& message) { return message.payloadType == payloadType; });
      if (!seen && IsDeclarativeSei(payloadType, payload.size())) {
        kept.push_back({payloadType, std::vector<uint8_t>(payload.begin(), payload.end())});
      }
    });
  }
  return kept;
}

void PutSeiValue(std::vector<uint8_t>& rbsp, size_t value) {
  for (; value >= kSeiValueExtension; value -= kSeiValueExtension) rbsp.push_back(kSeiValueExtension);
  rbsp.push_back(static_cast<uint8_t>(value));
}

// One prefix SEI unit holding messages.
std::vector<uint8_t> BuildSeiUnit(const std::vector<SeiMessage>& messages) {
  std::vector<uint8_t> rbsp;
  for (const SeiMessage& message : messages) {
    PutSeiValue(rbsp, message.payloadType);
    PutSeiValue(rbsp, message.payload.size());
    rbsp.insert(rbsp.end(), message.payload.begin(), message.payload.end());
  }
  rbsp.push_back(kRbspStopByte);
  std::vector<uint8_t> unit(std::begin(kPrefixSeiHeader), std::end(kPrefixSeiHeader));
  PutEmulationPrevented(unit, rbsp);
  return unit;
}

// The units of one source, by kind, pointing into it.
struct HevcUnits {
  UnitList vps, sps, pps, prefixSei;

  void Add(std::span<const uint8_t> unit) {
    if (unit.size() < kHevcNalHeaderSize || !IsValidHevcNalHeader(unit.data())) return;
    switch (HevcNalType(unit[0])) {
      case kVpsNalType:
        vps.push_back(unit);
        break;
      case kSpsNalType:
        sps.push_back(unit);
        break;
      case kPpsNalType:
        pps.push_back(unit);
        break;
      case kPrefixSeiNalType:
        prefixSei.push_back(unit);
        break;
      default:
        break;
    }
  }
  bool HasParameterSets() const { return !vps.empty() && !sps.empty() && !pps.empty(); }
};

// Calls unit(bytes) for every unit of an hvcC record's arrays; false when the
// record is not version 1 or its arrays do not walk it exactly.
template <typename Unit>
bool ForEachRecordUnit(std::span<const uint8_t> record, Unit&& unit) {
  if (record.size() < kRecordHeaderSize || record[0] != kConfigurationVersion) return false;
  size_t at = kRecordHeaderSize;
  for (uint32_t array = 0; array < record[kNumOfArraysAt]; ++array) {
    if (record.size() - at < kArrayHeaderSize) return false;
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
  ProfileTierLevel general;
  uint32_t minSpatialSegmentationIdc = 0;
  uint8_t parallelismType = kMixedParallelism;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  uint32_t numTemporalLayers = 0;
  bool temporalIdNested = false;
};

// The general profile, tier and level that cover every parameter set's: a
// higher tier's level wins, profile space and then profile the last and
// highest, compatibility and constraint flags those all of them set.
void MergeProfileTierLevel(ProfileTierLevel& merged, const ProfileTierLevel& ptl) {
  merged.profileSpace = ptl.profileSpace;
  merged.levelIdc = merged.tierFlag < ptl.tierFlag ? ptl.levelIdc : std::max(merged.levelIdc, ptl.levelIdc);
  merged.tierFlag = std::max(merged.tierFlag, ptl.tierFlag);
  merged.profileIdc = std::max(merged.profileIdc, ptl.profileIdc);
  merged.compatibilityFlags &= ptl.compatibilityFlags;
  merged.constraintFlags &= ptl.constraintFlags;
}

std::optional<RecordHeader> MakeRecordHeader(const HevcUnits& units) {
  constexpr uint64_t kAllConstraintFlags = (uint64_t{1} << 48) - 1;
  RecordHeader header;
  header.general.compatibilityFlags = std::numeric_limits<uint32_t>::max();
  header.general.constraintFlags = kAllConstraintFlags;
  for (const std::span<const uint8_t> unit : units.vps) {
    const std::optional<VpsInfo> vps = ParseVps(unit);
    if (!vps) return std::nullopt;
    MergeProfileTierLevel(header.general, vps->ptl);
    header.numTemporalLayers = std::max(header.numTemporalLayers, vps->maxSubLayersMinus1 + 1);
  }
  std::optional<uint32_t> minSpatialSegmentationIdc;
  for (const std::span<const uint8_t> unit : units.sps) {
    const std::optional<SpsInfo> sps = ParseSps(unit);
    if (!sps) return std::nullopt;
    MergeProfileTierLevel(header.general, sps->ptl);
    header.numTemporalLayers = std::max(header.numTemporalLayers, sps->maxSubLayersMinus1 + 1);
    header.temporalIdNested = sps->temporalIdNested;
    header.chromaFormatIdc = sps->chromaFormatIdc;
    header.bitDepthLumaMinus8 = sps->bitDepthLumaMinus8;
    header.bitDepthChromaMinus8 = sps->bitDepthChromaMinus8;
    if (sps->minSpatialSegmentationIdc) {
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
      if (const std::optional<uint8_t> parallelism = ParsePpsParallelism(unit)) header.parallelismType = *parallelism;
    }
  }
  return header;
}

void PutRecordHeader(std::vector<uint8_t>& record, const RecordHeader& header, size_t arrays) {
  const ProfileTierLevel& general = header.general;
  record.push_back(kConfigurationVersion);
  record.push_back(static_cast<uint8_t>(general.profileSpace << 6 | general.tierFlag << 5 | general.profileIdc));
  PutU16(record, general.compatibilityFlags >> 16);
  PutU16(record, general.compatibilityFlags & 0xFFFF);
  PutU16(record, static_cast<uint32_t>(general.constraintFlags >> 32));
  PutU16(record, static_cast<uint32_t>(general.constraintFlags >> 16) & 0xFFFF);
  PutU16(record, static_cast<uint32_t>(general.constraintFlags) & 0xFFFF);
  record.push_back(general.levelIdc);
  PutU16(record, kMinSpatialSegmentationReserved | header.minSpatialSegmentationIdc);
  record.push_back(kTwoBitFieldReserved | header.parallelismType);
  record.push_back(static_cast<uint8_t>(kTwoBitFieldReserved | header.chromaFormatIdc));
  record.push_back(static_cast<uint8_t>(kThreeBitFieldReserved | header.bitDepthLumaMinus8));
  record.push_back(static_cast<uint8_t>(kThreeBitFieldReserved | header.bitDepthChromaMinus8));
  PutU16(record, kAvgFrameRateUnspecified);
  record.push_back(static_cast<uint8_t>(kConstantFrameRateUnknown << 6 | header.numTemporalLayers << 3 |
                                        static_cast<uint32_t>(header.temporalIdNested) << 2 | kLengthSizeMinusOne));
  record.push_back(static_cast<uint8_t>(arrays));
}

void PutArray(std::vector<uint8_t>& record, uint8_t nalType, bool complete, const UnitList& units) {
  record.push_back(static_cast<uint8_t>((complete ? kArrayComplete : 0) | nalType));
  PutU16(record, static_cast<uint32_t>(units.size()));
  for (const std::span<const uint8_t> unit : units) {
    PutU16(record, static_cast<uint32_t>(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
}

bool FitsRecord(const UnitList& units, size_t maxCount) {
  return units.size() <= maxCount &&
         std::all_of(units.begin(), units.end(), [](std::span<const uint8_t> unit) { return unit.size() <= kMaxUnitSize; });
}

}  // namespace

bool HevcConfigHasParameterSets(std::span<const uint8_t> data) { return HostConfigUnits(data).HasParameterSets(); }

std::vector<uint8_t> BuildHevcConfig(std::span<const uint8_t> hostConfig, std::span<const uint8_t> keyFrame) {
  const HevcUnits host = HostConfigUnits(hostConfig);
  const HevcUnits frame = StoredSampleUnits(keyFrame);
  const HevcUnits* sets = nullptr;
  std::optional<RecordHeader> header;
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

  std::vector<SeiMessage> messages = DeclarativeSeiMessages(host.prefixSei);
  if (messages.empty()) messages = DeclarativeSeiMessages(frame.prefixSei);
  std::vector<uint8_t> seiUnit;
  if (!messages.empty()) seiUnit = BuildSeiUnit(messages);

  // The parameter sets are all here ('hvc1'): their arrays are complete;
  // the SEI array need not be.
  std::vector<uint8_t> record;
  PutRecordHeader(record, *header, seiUnit.empty() ? 3 : 4);
  PutArray(record, kVpsNalType, true, sets->vps);
  PutArray(record, kSpsNalType, true, sets->sps);
  PutArray(record, kPpsNalType, true, sets->pps);
  if (!seiUnit.empty()) PutArray(record, kPrefixSeiNalType, false, UnitList{seiUnit});
  return record;
}

std::optional<HevcStreamInfo> ParseHevcConfig(std::span<const uint8_t> hvcc) {
  HevcUnits units;
  if (!ForEachRecordUnit(hvcc, [&units](std::span<const uint8_t> unit) { units.Add(unit); }) ||
      !units.HasParameterSets()) {
    return std::nullopt;
  }
  const std::optional<SpsInfo> sps = ParseSps(units.sps.front());
  if (!sps) return std::nullopt;

  constexpr uint8_t kProfileIdcMask = 0x1F;
  constexpr uint8_t kChromaFormatMask = 0x03;
  constexpr uint8_t kBitDepthMinus8Mask = 0x07;
  constexpr uint8_t kBitDepthBase = 8;
  HevcStreamInfo info;
  info.profileIdc = hvcc[kProfileAt] & kProfileIdcMask;
  info.tierFlag = (hvcc[kProfileAt] >> 5) & 1;
  info.levelIdc = hvcc[kLevelAt];
  info.chromaFormatIdc = hvcc[kChromaFormatAt] & kChromaFormatMask;
  info.bitDepthLuma = static_cast<uint8_t>(kBitDepthBase + (hvcc[kBitDepthLumaAt] & kBitDepthMinus8Mask));
  info.bitDepthChroma = static_cast<uint8_t>(kBitDepthBase + (hvcc[kBitDepthChromaAt] & kBitDepthMinus8Mask));
  info.colour = sps->colour;

  for (const std::span<const uint8_t> unit : units.prefixSei) {
    const std::vector<uint8_t> rbsp = UnitRbsp(unit);
    const bool intact = ForEachSeiMessage(rbsp, [&info](uint32_t payloadType, std::span<const uint8_t> payload) {
      if (!IsDeclarativeSei(payloadType, payload.size())) return;
      if (payloadType == kMasteringDisplaySei && !info.masteringDisplay) {
        std::copy(payload.begin(), payload.end(), info.masteringDisplay.emplace().begin());
      } else if (payloadType == kContentLightLevelSei && !info.contentLightLevel) {
        std::copy(payload.begin(), payload.end(), info.contentLightLevel.emplace().begin());
      }
    });
    if (!intact) return std::nullopt;
  }
  return info;
}

void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc) {
  const int64_t box = out.BeginBox(BoxType("hvcC"));
  out.Bytes(hvcc.data(), hvcc.size());
  out.EndBox(box);

  const std::optional<HevcStreamInfo> info = ParseHevcConfig(hvcc);
  if (!info || !info->colour) return;
  const HevcStreamInfo::Colour& colour = *info->colour;
  {
    FixedBox colr(out, BoxType("colr"), kColrBoxSize);
    out.FourCC(BoxType("nclx"));
    out.U16(colour.primaries);
    out.U16(colour.transfer);
    out.U16(colour.matrix);
    out.U8(colour.fullRange ? kFullRangeFlag : 0);
  }
  if (colour.transfer != kTransferPq && colour.transfer != kTransferHlg) return;
  if (info->masteringDisplay) {
    FixedBox mdcv(out, BoxType("mdcv"), kMdcvBoxSize);
    out.Bytes(info->masteringDisplay->data(), info->masteringDisplay->size());
  }
  if (info->contentLightLevel) {
    FixedBox clli(out, BoxType("clli"), kClliBoxSize);
    out.Bytes(info->contentLightLevel->data(), info->contentLightLevel->size());
  }
}

}  // namespace capmux
