#include "codecs/hevc_parameter_sets.h"

#include <algorithm>
#include <iterator>

#include "codecs/bit_reader.h"

namespace capmux {
namespace {

// The header of the prefix SEI units made here: layer 0, nuh_temporal_id_plus1 1.
constexpr uint8_t kPrefixSeiHeader[kHevcNalHeaderSize] = {kHevcPrefixSeiNalType << 1, 0x01};

constexpr uint8_t kSeiValueExtension = 0xFF;  // payloadType and payloadSize go on in the next byte
constexpr uint8_t kRbspStopByte = 0x80;       // rbsp_trailing_bits of a byte-aligned RBSP
constexpr uint8_t kEmulationPrevention = 0x03;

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

// profile_tier_level(1, maxSubLayersMinus1): the general values; the
// sub-layers' are skipped.
bool ReadProfileTierLevel(BitReader& bits, uint32_t maxSubLayersMinus1, HevcProfileTierLevel& ptl) {
  constexpr unsigned kSubLayerProfileBits = 2 + 1 + 5 + 32 + kHevcConstraintFlagsBits;
  constexpr unsigned kLevelBits = 8;
  constexpr uint32_t kSubLayerSlots = 8;  // reserved_zero_2bits fill the slots up to 8
  ptl.profileSpace = static_cast<uint8_t>(bits.Bits(2));
  ptl.tierFlag = static_cast<uint8_t>(bits.Bits(1));
  ptl.profileIdc = static_cast<uint8_t>(bits.Bits(5));
  ptl.compatibilityFlags = bits.Bits(32);
  ptl.constraintFlags = bits.Bits64(kHevcConstraintFlagsBits);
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
bool ReadVui(BitReader& bits, HevcSpsInfo& sps) {
  if (bits.Flag()) {                                // aspect_ratio_info_present_flag
    if (bits.Bits(8) == kExtendedSar) bits.Skip(16 + 16);  // sar_width, sar_height
  }
  if (bits.Flag()) bits.Skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (bits.Flag()) {              // video_signal_type_present_flag
    bits.Skip(3);                 // video_format
    const bool fullRange = bits.Flag();
    if (bits.Flag()) {  // colour_description_present_flag
      HevcColourDescription colour;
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
    case kHevcMasteringDisplaySei:
      return payloadSize == kHevcMasteringDisplaySize;
    case kHevcContentLightLevelSei:
      return payloadSize == kHevcContentLightLevelSize;
    case kHevcAlternativeTransferSei:
      return payloadSize == kHevcAlternativeTransferSize;
    default:
      return false;
  }
}

void PutSeiValue(std::vector<uint8_t>& rbsp, size_t value) {
  for (; value >= kSeiValueExtension; value -= kSeiValueExtension) rbsp.push_back(kSeiValueExtension);
  rbsp.push_back(static_cast<uint8_t>(value));
}

}  // namespace

std::optional<HevcVpsInfo> ParseHevcVps(std::span<const uint8_t> unit) {
  const std::vector<uint8_t> rbsp = UnitRbsp(unit);
  BitReader bits(rbsp);
  HevcVpsInfo vps;
  bits.Skip(4 + 1 + 1 + 6);  // vps_video_parameter_set_id, base layer internal and available, vps_max_layers_minus1
  vps.maxSubLayersMinus1 = bits.Bits(3);
  bits.Skip(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
  if (!bits.ok() || vps.maxSubLayersMinus1 > kMaxSubLayersMinus1 ||
      !ReadProfileTierLevel(bits, vps.maxSubLayersMinus1, vps.ptl)) {
    return std::nullopt;
  }
  return vps;
}

std::optional<HevcSpsInfo> ParseHevcSps(std::span<const uint8_t> unit) {
  const std::vector<uint8_t> rbsp = UnitRbsp(unit);
  BitReader bits(rbsp);
  HevcSpsInfo sps;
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
  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
  if (bits.Flag() && bits.Flag()) SkipScalingListData(bits);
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

std::optional<HevcParallelism> ParseHevcPpsParallelism(std::span<const uint8_t> unit) {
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
  if (tiles && wavefronts) return HevcParallelism::kMixed;
  if (wavefronts) return HevcParallelism::kWavefront;
  if (tiles) return HevcParallelism::kTile;
  return HevcParallelism::kSlice;
}

std::vector<HevcSeiMessage> DeclarativeHevcSeiMessages(std::span<const std::span<const uint8_t>> seiUnits) {
  std::vector<HevcSeiMessage> kept;
  for (const std::span<const uint8_t> unit : seiUnits) {
    const std::vector<uint8_t> rbsp = UnitRbsp(unit);
    ForEachSeiMessage(rbsp, [&kept](uint32_t payloadType, std::span<const uint8_t> payload) {
      const bool seen = std::any_of(kept.begin(), kept.end(),
                                    [&](const HevcSeiMessage& message) { return message.payloadType == payloadType; });
      if (!seen && IsDeclarativeSei(payloadType, payload.size())) {
        kept.push_back({payloadType, std::vector<uint8_t>(payload.begin(), payload.end())});
      }
    });
  }
  return kept;
}

bool HevcSeiMessagesIntact(std::span<const uint8_t> seiUnit) {
  return ForEachSeiMessage(UnitRbsp(seiUnit), [](uint32_t, std::span<const uint8_t>) {});
}

std::vector<uint8_t> BuildHevcPrefixSeiUnit(const std::vector<HevcSeiMessage>& messages) {
  std::vector<uint8_t> rbsp;
  for (const HevcSeiMessage& message : messages) {
    PutSeiValue(rbsp, message.payloadType);
    PutSeiValue(rbsp, message.payload.size());
    rbsp.insert(rbsp.end(), message.payload.begin(), message.payload.end());
  }
  rbsp.push_back(kRbspStopByte);
  std::vector<uint8_t> unit(std::begin(kPrefixSeiHeader), std::end(kPrefixSeiHeader));
  PutEmulationPrevented(unit, rbsp);
  return unit;
}

}  // namespace capmux
