/*
 * Tests BuildHevcConfig, ParseHevcConfig, HevcConfigHasParameterSets and WriteHevcSampleEntryBoxes
 * against HEVC parameter sets from three sources: libx265 through libavcodec, units written bit by
 * bit here, and broken input. A host configuration is given either as Annex B or as a finished
 * record, and a key frame as a sample of 4-byte length-prefixed units. Built records are split
 * again with ReadArrays and compared with the hvcC that libavformat writes into a real MP4 file.
 * The libx265 suite encodes each case once for the whole suite and skips when libx265 is missing.
 * Expected box bytes are built with Golden.
 */
#include "codecs/hevc_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "codecs/nal_units.h"
#include "mp4/box_bytes.h"
#include "mp4/codec_entry_boxes.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// Defined under either GCC's or Clang's way of announcing AddressSanitizer, so the leak pause
// around libx265 applies under both.
#define CAPMUX_HEVC_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPMUX_HEVC_TEST_UNDER_ASAN 1
#endif
#endif
#ifdef CAPMUX_HEVC_TEST_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Bytes;
using testing::Golden;

// ---------------------------------------------------------------------------
// Units and records, read and written from the formats' descriptions.

constexpr uint8_t kVps = 32, kSps = 33, kPps = 34, kPrefixSei = 39;

// Each unit goes behind a 4-byte start code, 00 00 00 1. The units must already carry their
// two-byte NAL header.
Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Splits with the ForEachAnnexBUnit under test and copies out each unit it reports. The units are
// the same bytes the record's arrays are expected to hold.
std::vector<Bytes> AnnexBUnits(const Bytes& annexB) {
  std::vector<Bytes> units;
  ForEachAnnexBUnit(annexB.data(), annexB.size(),
                    [&](const uint8_t* unit, size_t size) { units.emplace_back(unit, unit + size); });
  return units;
}

// A stored sample: every unit behind its 4-byte big-endian length.
Bytes LengthPrefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    // For example, a 3-byte unit gets 00 00 00 03 in front of it.
    const auto size = static_cast<uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// nal_unit_type is bits 1 to 6 of the first header byte. Unit writes it as nalType << 1, so SPS
// type 33 becomes 0x42 and reads back as 33.
uint8_t NalType(const Bytes& unit) { return (unit[0] >> 1) & 0x3F; }

// One array of a record: the array_completeness bit, the NAL type and the units. The defaulted ==
// compares all three.
struct RecordArray {
  bool complete = false;
  uint8_t nalType = 0;
  std::vector<Bytes> units;
  bool operator==(const RecordArray&) const = default;
};

// The arrays after the 23-byte header; the test's record is well formed.
std::vector<RecordArray> ReadArrays(const Bytes& record) {
  // Byte 22 is numOfArrays. at() throws on a record shorter than its counts claim instead of
  // reading past its end.
  std::vector<RecordArray> arrays(record.at(22));
  size_t at = 23;
  for (RecordArray& array : arrays) {
    array.complete = (record.at(at) & 0x80) != 0;
    array.nalType = record.at(at) & 0x3F;
    // numNalus and each nalUnitLength are 16-bit big-endian values.
    const size_t count = record.at(at + 1) << 8 | record.at(at + 2);
    at += 3;
    for (size_t i = 0; i < count; ++i) {
      const size_t length = record.at(at) << 8 | record.at(at + 1);
      array.units.emplace_back(record.begin() + at + 2, record.begin() + at + 2 + length);
      at += 2 + length;
    }
  }
  // Any bytes after the last array fail the test here.
  EXPECT_EQ(at, record.size());
  return arrays;
}

// The header up to numOfArrays.
// The header's fields, up to numOfArrays.
Bytes HeaderFields(const Bytes& record) { return Bytes(record.begin(), record.begin() + 22); }

// An RBSP as unit bytes: an 03 before any 00 to 03 that follows two zeros.
Bytes EmulationPrevented(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (const uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      // Restarting the count after the inserted 03 means 00 00 00 00 becomes 00 00 03 00 00,
      // because the inserted byte breaks the run of zeros.
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes Unit(uint8_t nalType, const Bytes& rbsp) {
  // The second header byte gives layer id 0 and nuh_temporal_id_plus1 = 1. Only the payload gets
  // emulation prevention, not the header.
  Bytes unit = {static_cast<uint8_t>(nalType << 1), 0x01};
  const Bytes payload = EmulationPrevented(rbsp);
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// Payloads written by hand: x265's master-display G(13250,34500)
// B(7500,3000) R(34000,16000) WP(15635,16450) L(10000000,1) and max-cll
// 1000,400.
const Bytes kMasteringDisplay = {0x33, 0xC2, 0x86, 0xC4,   // green x, y
                                 0x1D, 0x4C, 0x0B, 0xB8,   // blue
                                 0x84, 0xD0, 0x3E, 0x80,   // red
                                 0x3D, 0x13, 0x40, 0x42,   // white point
                                 0x00, 0x98, 0x96, 0x80,   // max luminance, 0.0001 cd/m2
                                 0x00, 0x00, 0x00, 0x01};  // min luminance
// Big-endian max-cll then max-fall: 0x03E8 = 1000 and 0x0190 = 400.
const Bytes kContentLightLevel = {0x03, 0xE8, 0x01, 0x90};

// ---------------------------------------------------------------------------
// Parameter sets written field by field, to reach the VUI through the
// structures x265 never writes: sub-layers, scaling lists, PCM, predicted
// reference picture sets, long-term pictures and HRD parameters.

class BitWriter {
 public:
  // Appends the low count bits of value, most significant first. A count of 0 appends nothing.
  BitWriter& u(unsigned count, uint64_t value) {
    for (unsigned i = count; i-- > 0;) bits_.push_back(((value >> i) & 1) != 0);
    return *this;
  }
  BitWriter& flag(bool value) { return u(1, value); }
  // Exp-Golomb writes value + 1 in bit_width bits, after one fewer zeros. For example, 3 gives
  // code 4 of width 3, written as 00 100.
  BitWriter& ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    const auto length = static_cast<unsigned>(std::bit_width(code));
    return u(length - 1, 0).u(length, code);
  }
  // A positive v maps to 2v - 1 and the rest to -2v, so 1 becomes 1, -1 becomes 2 and 0 stays 0,
  // as BitReader's Se expects.
  BitWriter& se(int32_t value) {
    return ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
  }
  // With rbsp_trailing_bits.
  Bytes Rbsp() const {
    std::vector<bool> bits = bits_;
    // The stop bit comes first, then zeros up to the byte boundary. An already aligned writer
    // still gains a whole 0x80 byte.
    bits.push_back(true);
    while (bits.size() % 8 != 0) bits.push_back(false);
    Bytes out(bits.size() / 8);
    for (size_t i = 0; i < bits.size(); ++i) out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// The general profile_tier_level fields. PutPtl always writes the profile space as 0.
struct Ptl {
  uint8_t tier;
  uint8_t profileIdc;
  uint32_t compatibility;
  uint64_t constraints;  // 48 bits
  uint8_t level;
};
// Merged, the VPS's and the SPS's give tier 1 with the SPS's level (lower,
// but of the higher tier), and only the flags both set.
constexpr Ptl kVpsPtl = {0, 1, 0x60000000, 0x900000000000, 120};
constexpr Ptl kSpsPtl = {1, 1, 0x40000000, 0x800000000000, 93};
// Byte 0 packs space 0, tier 1 and profile 1 as 0x21. The compatibility bits set in both,
// 0x60000000 & 0x40000000, give 40 00 00 00. The constraint bits, 0x900000000000 & 0x800000000000,
// give 80 and five zeros. The last byte is level 93.
const Bytes kMergedPtl = {0x21, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 93};
// Three sub-layers, so PutPtl writes two sub-layer entries and both the VPS and the SPS write
// three ordering entries.
constexpr uint32_t kSubLayersMinus1 = 2;

// Sub-layer 0 with a profile and a level, the others with a level.
void PutPtl(BitWriter& w, const Ptl& ptl) {
  w.u(2, 0).u(1, ptl.tier).u(5, ptl.profileIdc).u(32, ptl.compatibility).u(48, ptl.constraints).u(8, ptl.level);
  // sub_layer_profile_present_flag is set for sub-layer 0 only, and the level is present for both
  // sub-layers.
  for (uint32_t i = 0; i < kSubLayersMinus1; ++i) w.flag(i == 0).flag(true);
  // Two reserved bits for each remaining slot up to eight, which keeps the sub-layer fields that
  // follow byte-aligned.
  for (uint32_t i = kSubLayersMinus1; i < 8; ++i) w.u(2, 0);
  for (uint32_t i = 0; i < kSubLayersMinus1; ++i) {
    // Sub-layer 0 repeats the general profile fields without a level. Every sub-layer then gets
    // its own level byte.
    if (i == 0) w.u(2, 0).u(1, ptl.tier).u(5, ptl.profileIdc).u(32, ptl.compatibility).u(48, ptl.constraints);
    w.u(8, ptl.level);
  }
}

Bytes CraftedVps() {
  BitWriter w;
  // id 0, base layer internal and available, one layer, 3 sub-layers, nested, reserved 0xFFFF
  w.u(4, 0).u(1, 1).u(1, 1).u(6, 0).u(3, kSubLayersMinus1).flag(true).u(16, 0xFFFF);
  PutPtl(w, kVpsPtl);
  w.flag(true);  // vps_sub_layer_ordering_info_present_flag
  // For each sub-layer: max_dec_pic_buffering_minus1 4, no reordering and no latency limit.
  for (uint32_t i = 0; i <= kSubLayersMinus1; ++i) w.ue(4).ue(0).ue(0);
  w.u(6, 0).ue(0).flag(false).flag(false);  // max layer id, one layer set, no timing, no extension
  return Unit(kVps, w.Rbsp());
}

struct SpsShape {
  const char* name;
  bool vui;
  bool hrd;
  bool fixedPicRateGeneral;  // infers fixed_pic_rate_within_cvs_flag
  // Written as min_spatial_segmentation_idc. The record header is expected to carry it only when
  // the SPS has a VUI.
  uint32_t minSpatialSegmentation;
  bool wavefronts;
  // libavformat reads a fixed rate in general as if fixed_pic_rate_within_cvs_flag were 0.
  bool libavformatReadsAlike;
  // The parallelismType the record header is expected to carry for this shape.
  uint8_t parallelismType;
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const SpsShape& shape, std::ostream* out) { *out << shape.name; }

// BT.2020, HLG, BT.2020 non-constant luminance, full range.
constexpr HevcStreamInfo::Colour kCraftedColour = {9, 18, 9, true};

// Walks every size and matrix id, where size 3 has only matrices 0 and 3. Matrix 1 is coded
// explicitly at every size, and the rest send pred_matrix_id_delta 0.
void PutScalingListData(BitWriter& w) {
  for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
    for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      const bool coded = matrixId == 1;  // the others copy their defaults
      w.flag(coded);
      if (!coded) {
        w.ue(0);
        continue;
      }
      // scaling_list_dc_coef_minus8 exists only for the 16x16 and 32x32 sizes.
      if (sizeId > 1) w.se(8);
      // Size 0 is 4x4 with 16 coefficients, and every larger size codes 64.
      const uint32_t coefficients = sizeId == 0 ? 16 : 64;
      // Alternating +1 and -1 deltas make the coefficients swing between 9 and 8 from their start
      // of 8, so none leaves the valid range.
      for (uint32_t k = 0; k < coefficients; ++k) w.se(k % 2 == 0 ? 1 : -1);
    }
  }
}

void PutHrd(BitWriter& w, const SpsShape& shape) {
  w.flag(true).flag(true).flag(true);  // NAL and VCL parameters, sub-picture parameters
  // With sub-picture parameters present, the tick divisor and the other sub-picture fields come
  // before the bit rate and CPB scales and the three length fields.
  w.u(8, 23).u(5, 0).u(1, 0).u(5, 0).u(4, 0).u(4, 0).u(4, 0).u(5, 23).u(5, 23).u(5, 23);
  for (uint32_t i = 0; i <= kSubLayersMinus1; ++i) {
    // When fixed_pic_rate_general_flag is 1, fixed_pic_rate_within_cvs_flag is not sent and is
    // inferred as 1. Either way the elemental duration follows, and low_delay_hrd_flag is absent
    // and inferred 0, so cpb_cnt_minus1 is sent.
    w.flag(shape.fixedPicRateGeneral);
    if (!shape.fixedPicRateGeneral) w.flag(true);  // fixed_pic_rate_within_cvs_flag
    w.ue(0);  // elemental_duration_in_tc_minus1
    w.ue(1);  // cpb_cnt_minus1
    // NAL and then VCL parameters for two CPBs each. Sub-picture parameters give every CPB four
    // values and the cbr flag.
    for (int parameters = 0; parameters < 2; ++parameters) {
      for (int cpb = 0; cpb < 2; ++cpb) w.ue(1000).ue(2000).ue(30).ue(40).flag(cpb == 0);
    }
  }
}

void PutVui(BitWriter& w, const SpsShape& shape) {
  w.flag(true).u(8, 255).u(16, 4).u(16, 3);  // extended SAR
  w.flag(true).flag(false);                  // overscan
  w.flag(true).u(3, 5).flag(kCraftedColour.fullRange).flag(true);  // video signal type, colours
  w.u(8, kCraftedColour.primaries).u(8, kCraftedColour.transfer).u(8, kCraftedColour.matrix);
  w.flag(true).ue(1).ue(1);               // chroma sample locations
  w.flag(false).flag(false).flag(false);  // neutral chroma, field sequence, frame field info
  w.flag(true).ue(0).ue(0).ue(0).ue(0);   // default display window
  w.flag(true).u(32, 1001).u(32, 60000).flag(true).ue(0);  // timing, POC proportional to it
  w.flag(shape.hrd);
  if (shape.hrd) PutHrd(w, shape);
  // Tiles are not fixed, motion vectors may cross picture boundaries, and reference lists are
  // restricted.
  w.flag(true).flag(false).flag(true).flag(true);  // bitstream restrictions
  // min_spatial_segmentation_idc comes from the shape, followed by the byte, bit and motion vector
  // length limits.
  w.ue(shape.minSpatialSegmentation).ue(2).ue(1).ue(15).ue(15);
}

Bytes CraftedSps(const SpsShape& shape) {
  BitWriter w;
  w.u(4, 0).u(3, kSubLayersMinus1).flag(true);  // VPS 0, 3 sub-layers, nested
  PutPtl(w, kSpsPtl);
  w.ue(0).ue(1).ue(64).ue(64);           // SPS id, 4:2:0, 64x64
  w.flag(true).ue(0).ue(1).ue(0).ue(1);  // conformance window
  w.ue(0).ue(0).ue(4);                   // 8 bits, 8-bit POC LSBs
  w.flag(true);                          // every sub-layer's ordering
  for (uint32_t i = 0; i <= kSubLayersMinus1; ++i) w.ue(4).ue(0).ue(0);
  w.ue(0).ue(3).ue(0).ue(3).ue(1).ue(1);  // 8 to 64 coding blocks, 4 to 32 transforms
  w.flag(true).flag(true);                // scaling lists, coded here
  PutScalingListData(w);
  w.flag(true).flag(true);                              // AMP, SAO
  w.flag(true).u(4, 7).u(4, 7).ue(0).ue(0).flag(false);  // PCM
  // Every set after the first is predicted from the one before it. The parser must therefore keep
  // each set's picture count to know how many flags follow.
  w.ue(3);  // short-term reference picture sets
  // 0: -1 and -2.
  w.ue(2).ue(0).ue(0).flag(true).ue(0).flag(true);
  // 1: from 0 shifted by -1, its second picture left out: -2 and -1.
  w.flag(true).flag(true).ue(0).flag(true).flag(false).flag(false).flag(true);
  // 2: from 1 shifted by -1, all kept: three pictures, which only a count of
  // 1's two (not three) reaches.
  w.flag(true).flag(true).ue(0).flag(true).flag(false).flag(true).flag(true);
  // Each long-term POC LSB takes 8 bits, because log2_max_pic_order_cnt_lsb_minus4 is 4.
  w.flag(true).ue(2).u(8, 5).flag(true).u(8, 9).flag(false);  // long-term pictures
  w.flag(true).flag(true);  // temporal MVP, strong intra smoothing
  w.flag(shape.vui);
  if (shape.vui) PutVui(w, shape);
  w.flag(false);  // no extension
  return Unit(kSps, w.Rbsp());
}

Bytes CraftedPps(bool wavefronts) {
  BitWriter w;
  // IDs 0 and 0, no dependent slices, no output flag, no extra slice header bits, no sign hiding
  // and no CABAC init flag, followed by the default reference counts, initial QP and two flags
  // off.
  w.ue(0).ue(0).flag(false).flag(false).u(3, 0).flag(false).flag(false);
  w.ue(0).ue(0).se(0).flag(false).flag(false);
  w.flag(true).ue(1).se(-2).se(2);  // QP deltas, chroma QP offsets
  w.flag(false).flag(false).flag(false).flag(false);
  // With tiles off, entropy_coding_sync_enabled_flag alone decides parallelismType. Shapes with
  // wavefronts and a segmentation expect 3, and the slices-only shape expects 1.
  w.flag(false).flag(wavefronts);  // tiles, entropy coding sync
  // Loop filtering across slices is on, and deblocking control, scaling lists, list modification,
  // merge level and both extensions are left off.
  w.flag(true).flag(false).flag(false).flag(false).ue(0).flag(false).flag(false);
  return Unit(kPps, w.Rbsp());
}

// A VUI with HRD, restrictions, segmentation 200 and wavefronts, so parallelismType is 3.
const SpsShape kFullShape = {"HrdAndRestrictions", true, true, false, 200, true, true, 3};

// VPS, SPS and PPS in that order, as an Annex B host configuration.
Bytes CraftedConfig(const SpsShape& shape = kFullShape) {
  return AnnexB({CraftedVps(), CraftedSps(shape), CraftedPps(shape.wavefronts)});
}

// An SEI unit whose messages are, in order: one of type and size 300,
// user data unregistered, mastering display, alternative transfer (HLG),
// content light level.
Bytes CraftedSei() {
  // A type or size of 300 is coded as an FF byte worth 255, then the remaining 45.
  Bytes rbsp = {0xFF, 0x2D, 0xFF, 0x2D};  // 255 + 45, twice
  // The 300 zero bytes gain emulation prevention bytes in Unit, and the parser must remove those
  // to find where the next message starts.
  rbsp.insert(rbsp.end(), 300, 0x00);
  // Type 5 with 17 bytes: a 16-byte UUID and one more byte.
  rbsp.insert(rbsp.end(), {5, 17});
  rbsp.insert(rbsp.end(), 16, 0xAB);
  rbsp.push_back('x');
  // Type 137 with 24 bytes.
  rbsp.insert(rbsp.end(), {137, 24});
  rbsp.insert(rbsp.end(), kMasteringDisplay.begin(), kMasteringDisplay.end());
  // Type 147 with a single byte, 18.
  rbsp.insert(rbsp.end(), {147, 1, 18});
  // Type 144 with 4 bytes.
  rbsp.insert(rbsp.end(), {144, 4});
  rbsp.insert(rbsp.end(), kContentLightLevel.begin(), kContentLightLevel.end());
  rbsp.push_back(0x80);
  return Unit(kPrefixSei, rbsp);
}

// What the record keeps of CraftedSei: the declarative messages, in order.
Bytes DeclarativeOfCraftedSei() {
  // The type-300 and type-5 messages drop out. Types 137, 147 and 144 stay with their payloads,
  // under one shared trailing 0x80.
  Bytes rbsp = {137, 24};
  rbsp.insert(rbsp.end(), kMasteringDisplay.begin(), kMasteringDisplay.end());
  rbsp.insert(rbsp.end(), {147, 1, 18, 144, 4});
  rbsp.insert(rbsp.end(), kContentLightLevel.begin(), kContentLightLevel.end());
  rbsp.push_back(0x80);
  return Unit(kPrefixSei, rbsp);
}

// A slice to mux behind a configuration; nothing decodes it.
const Bytes kIdrSlice = {0x26, 0x01, 0xAF, 0x80};

// ---------------------------------------------------------------------------
// FFmpeg as encoder and as judge.

struct CodecContextFree {
  // unique_ptr deleters. Each FFmpeg free function takes the pointer's address and sets it to
  // null.
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct OutputFormatFree {
  // The deleter closes the I/O context itself, because avformat_free_context does not close it.
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;

void SetExtradata(uint8_t*& extradata, int& size, const Bytes& bytes) {
  // libavcodec expects extradata allocated with av_malloc and followed by
  // AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes. The padding is not counted in size, and the owning
  // context or parameters free the buffer.
  extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(extradata, bytes.data(), bytes.size());
  size = static_cast<int>(bytes.size());
}

// The hvcC libavformat writes for an 'hvc1' track of config and keyFrame
// (both Annex B); empty when it writes none.
Bytes LibavformatHvcc(const Bytes& config, const Bytes& keyFrame) {
  // Muxes into a real file in a temporary directory, then reads the file back to find the box.
  testing::TempDir dir;
  const std::string path = dir.path("hevc.mp4");
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()) < 0) return {};
  const OutputFormatPtr output(raw);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  stream->time_base = {1, 25};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_HEVC;
  // The 'hvc1' tag asks the MP4 muxer for a sample entry with an hvcC box.
  par->codec_tag = MKTAG('h', 'v', 'c', '1');
  par->width = 64;
  par->height = 64;
  SetExtradata(par->extradata, par->extradata_size, config);
  // Every failure returns an empty record, and callers treat that as no record at all.
  if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output.get(), nullptr) < 0) {
    return {};
  }
  const PacketPtr packet(av_packet_alloc());
  if (av_new_packet(packet.get(), static_cast<int>(keyFrame.size())) < 0) return {};
  std::memcpy(packet->data, keyFrame.data(), keyFrame.size());
  // One key frame at time 0, lasting one tick.
  packet->pts = packet->dts = 0;
  packet->duration = 1;
  packet->flags = AV_PKT_FLAG_KEY;
  if (av_write_frame(output.get(), packet.get()) < 0 || av_write_trailer(output.get()) < 0) return {};
  // Closing here flushes the file before it is read back. The deleter then finds pb null and skips
  // it.
  avio_closep(&output->pb);
  const Bytes file = testing::ReadFileBytes(path);
  const size_t box = testing::FindBox(file, "hvcC");
  if (box == std::string::npos) return {};
  // A box is a 32-bit size and a four-character type, then its payload. The record is the payload,
  // from 8 bytes past the box start up to its size.
  return Bytes(file.begin() + box + 8, file.begin() + box + testing::ReadU32(file, box));
}

// The colours libavcodec's HEVC decoder reads from an Annex B configuration;
// null without the decoder.
struct DecoderColour {
  int primaries = 0, transfer = 0, matrix = 0;
  bool fullRange = false;
};
std::optional<DecoderColour> LibavcodecColour(const Bytes& config) {
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (decoder == nullptr) return std::nullopt;
  const CodecContextPtr context(avcodec_alloc_context3(decoder));
  context->thread_count = 1;
  SetExtradata(context->extradata, context->extradata_size, config);
  // The colours are read from the context right after opening with the extradata. No packet is
  // ever sent.
  EXPECT_GE(avcodec_open2(context.get(), decoder, nullptr), 0);
  // AVCOL_RANGE_JPEG is FFmpeg's name for full range.
  return DecoderColour{context->color_primaries, context->color_trc, context->colorspace,
                       context->color_range == AVCOL_RANGE_JPEG};
}

// libx265 keeps some of what it allocates (its parsed parameters) past the
// encoder's end; LeakSanitizer must not count that against the code under test.
#ifdef CAPMUX_HEVC_TEST_UNDER_ASAN
using X265LeakPause = __lsan::ScopedDisabler;
#else
// Without AddressSanitizer an empty type keeps the declaration in EncodeX265 compiling.
struct X265LeakPause {};
#endif

struct X265Output {
  Bytes config;    // Annex B extradata; empty without a global header
  Bytes keyFrame;  // Annex B, as the encoder gives it
};

// One 64x64 frame through libx265; null when the encoder is missing or
// refuses the format.
std::optional<X265Output> EncodeX265(AVPixelFormat format, const std::string& params, bool globalHeader) {
  // Declared first so that it is destroyed last, which keeps leak checking off until every libx265
  // object below has been freed.
  [[maybe_unused]] const X265LeakPause leakPause;
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
  if (encoder == nullptr) return std::nullopt;
  const CodecContextPtr context(avcodec_alloc_context3(encoder));
  context->width = 64;
  context->height = 64;
  context->pix_fmt = format;
  context->time_base = {1, 25};
  context->framerate = {25, 1};
  // AV_CODEC_FLAG_GLOBAL_HEADER moves the parameter sets into extradata. Without it they stay in
  // band, inside the key frame.
  if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  // log-level=none keeps libx265 quiet, and the case's own parameters follow the colon.
  av_opt_set(context->priv_data, "x265-params", ("log-level=none:" + params).c_str(), 0);
  if (avcodec_open2(context.get(), encoder, nullptr) < 0) return std::nullopt;

  const FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = context->width;
  frame->height = context->height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;
  const ptrdiff_t linesizes[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]};
  // Fills a black frame in limited range. av_image_fill_black takes its line sizes as ptrdiff_t,
  // hence the copy above.
  av_image_fill_black(frame->data, linesizes, format, AVCOL_RANGE_MPEG, frame->width, frame->height);
  frame->pts = 0;
  const PacketPtr packet(av_packet_alloc());
  // Sending null right after the one frame flushes the encoder, so the frame's packet can be
  // received at once despite lookahead.
  if (avcodec_send_frame(context.get(), frame.get()) < 0 || avcodec_send_frame(context.get(), nullptr) < 0 ||
      avcodec_receive_packet(context.get(), packet.get()) < 0) {
    return std::nullopt;
  }
  X265Output output;
  // Extradata is filled only when a global header was requested.
  if (context->extradata_size > 0) output.config.assign(context->extradata, context->extradata + context->extradata_size);
  output.keyFrame.assign(packet->data, packet->data + packet->size);
  return output;
}

// PQ transfer with the same master-display and max-cll values that kMasteringDisplay and
// kContentLightLevel hold as bytes.
constexpr char kHdr10Params[] =
    "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
    "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:hdr10=1";

struct X265Case {
  const char* name;
  AVPixelFormat format;
  const char* params;
  // What ParseHevcConfig reads back.
  uint8_t profileIdc, chromaFormatIdc, bitDepth;
  // Null when no colour description is expected, as for Main8, whose parameters ask for none.
  std::optional<HevcStreamInfo::Colour> colour;
  // Whether mastering display and content light level SEI are expected to reach the record.
  bool hdrSei;
};

const X265Case kX265Cases[] = {
    {"Main8", AV_PIX_FMT_YUV420P, "", 1, 1, 8, std::nullopt, false},
    {"Hdr10", AV_PIX_FMT_YUV420P10LE, kHdr10Params, 2, 1, 10, HevcStreamInfo::Colour{9, 16, 9, false}, true},
    // HDR metadata in an SDR stream: the record keeps it, the sample entry has no use for it.
    {"FullRange444",
     AV_PIX_FMT_YUV444P,
     "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=full:"
     "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
     4, 3, 8, HevcStreamInfo::Colour{1, 1, 1, true}, true},
};

// Each case encoded twice: with the parameter sets apart, and in band only.
class HevcX265Test : public ::testing::Test {
 protected:
  struct Encoded {
    X265Output apart, inBand;
  };

  // Encodes once for all tests. A case enters encoded_ only if both encodings worked and the
  // global-header one produced extradata, so an incomplete map makes SetUp skip every test.
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_QUIET);
    for (const X265Case& c : kX265Cases) {
      std::optional<X265Output> apart = EncodeX265(c.format, c.params, true);
      std::optional<X265Output> inBand = EncodeX265(c.format, c.params, false);
      if (apart && inBand && !apart->config.empty()) encoded_[c.name] = {*apart, *inBand};
    }
  }
  static void TearDownTestSuite() { encoded_.clear(); }

  void SetUp() override {
    // Skipping here means Of's at() never meets a missing name.
    if (encoded_.size() != std::size(kX265Cases)) GTEST_SKIP() << "libx265 missing or incomplete";
  }

  static const Encoded& Of(const X265Case& c) { return encoded_.at(c.name); }

 private:
  // One map shared by every test in the suite. Being inline, it needs no definition elsewhere.
  static inline std::map<std::string, Encoded> encoded_;
};

TEST_F(HevcX265Test, HeaderAndParameterSetsAsLibavformatWritesThem) {
  for (const X265Case& c : kX265Cases) {
    SCOPED_TRACE(c.name);
    const Encoded& encoded = Of(c);
    // An empty key frame, so the record must come from the extradata alone.
    const Bytes ours = BuildHevcConfig(encoded.apart.config, {});
    const Bytes theirs = LibavformatHvcc(encoded.apart.config, encoded.apart.keyFrame);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(theirs.empty());
    // The 22 header bytes must match byte for byte.
    EXPECT_EQ(HeaderFields(ours), HeaderFields(theirs));
    // libavformat also keeps x265's user data SEI; the parameter set arrays are alike.
    const std::vector<RecordArray> ourArrays = ReadArrays(ours);
    const std::vector<RecordArray> theirArrays = ReadArrays(theirs);
    ASSERT_GE(ourArrays.size(), 3u);
    ASSERT_GE(theirArrays.size(), 3u);
    // Only the first three arrays, VPS, SPS and PPS, are compared, and each must be marked
    // complete.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ourArrays[i], theirArrays[i]) << "array " << i;
      EXPECT_TRUE(ourArrays[i].complete);
    }
    EXPECT_EQ(ourArrays[0].nalType, kVps);
    EXPECT_EQ(ourArrays[1].nalType, kSps);
    EXPECT_EQ(ourArrays[2].nalType, kPps);
  }
}

TEST_F(HevcX265Test, SameRecordFromEveryFormOfTheParameterSets) {
  for (const X265Case& c : kX265Cases) {
    SCOPED_TRACE(c.name);
    const Encoded& encoded = Of(c);
    const Bytes fromAnnexB = BuildHevcConfig(encoded.apart.config, {});
    const Bytes libavformatRecord = LibavformatHvcc(encoded.apart.config, encoded.apart.keyFrame);
    // The in-band key frame in stored form, with 4-byte lengths in place of start codes.
    const Bytes inBandKeyFrame = LengthPrefixed(AnnexBUnits(encoded.inBand.keyFrame));
    ASSERT_FALSE(fromAnnexB.empty());
    // The same record must come from libavformat's record, from our own record, and from the key
    // frame alone.
    EXPECT_EQ(BuildHevcConfig(libavformatRecord, {}), fromAnnexB);
    EXPECT_EQ(BuildHevcConfig(fromAnnexB, {}), fromAnnexB);
    EXPECT_EQ(BuildHevcConfig({}, inBandKeyFrame), fromAnnexB);
    // The host's configuration comes first.
    EXPECT_EQ(BuildHevcConfig(encoded.apart.config, LengthPrefixed({CraftedVps(), CraftedSps(kFullShape)})),
              fromAnnexB);

    EXPECT_TRUE(HevcConfigHasParameterSets(encoded.apart.config));
    EXPECT_TRUE(HevcConfigHasParameterSets(libavformatRecord));
    EXPECT_TRUE(HevcConfigHasParameterSets(fromAnnexB));
    // A length-prefixed sample is neither Annex B nor a record, so it counts as having no
    // parameter sets even though it holds them.
    EXPECT_FALSE(HevcConfigHasParameterSets(inBandKeyFrame));
  }
}

TEST_F(HevcX265Test, KeepsOnlyTheDeclarativeSei) {
  // x265 writes content light level, mastering display and its own user data
  // SEI, each in a unit of its own; the record has one unit of the first two.
  // The minimum luminance's zeros need an emulation prevention byte.
  Bytes expectedSei = {0x4E, 0x01, 144, 4};
  expectedSei.insert(expectedSei.end(), kContentLightLevel.begin(), kContentLightLevel.end());
  expectedSei.insert(expectedSei.end(), {137, 24});
  // All of the mastering display payload except its last four bytes, 00 00 00 01, which gain a 03
  // after their two zeros. 0x80 then ends the RBSP.
  expectedSei.insert(expectedSei.end(), kMasteringDisplay.begin(), kMasteringDisplay.end() - 4);
  expectedSei.insert(expectedSei.end(), {0x00, 0x00, 0x03, 0x00, 0x01, 0x80});

  for (const X265Case& c : kX265Cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> configUnits = AnnexBUnits(Of(c).apart.config);
    // Byte 2 is the first message's payloadType. A 5 there proves libx265 did write user data, so
    // its absence from the record means something.
    const bool userData = std::any_of(configUnits.begin(), configUnits.end(), [](const Bytes& unit) {
      return NalType(unit) == kPrefixSei && unit.size() > 2 && unit[2] == 5;
    });
    EXPECT_TRUE(userData);

    const std::vector<RecordArray> arrays = ReadArrays(BuildHevcConfig(Of(c).apart.config, {}));
    // Main8 has no HDR SEI, so the record holds only the three parameter set arrays.
    if (!c.hdrSei) {
      EXPECT_EQ(arrays.size(), 3u);
      continue;
    }
    ASSERT_EQ(arrays.size(), 4u);
    // The SEI array is expected not to be marked complete.
    EXPECT_EQ(arrays[3], (RecordArray{false, kPrefixSei, {expectedSei}}));
  }
}

TEST_F(HevcX265Test, ParseReadsTheRecordBack) {
  for (const X265Case& c : kX265Cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HevcStreamInfo> info = ParseHevcConfig(BuildHevcConfig(Of(c).apart.config, {}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->profileIdc, c.profileIdc);
    // libx265 writes tier 0 here, and the level is only checked to be nonzero.
    EXPECT_EQ(info->tierFlag, 0);
    EXPECT_NE(info->levelIdc, 0);
    EXPECT_EQ(info->chromaFormatIdc, c.chromaFormatIdc);
    EXPECT_EQ(info->bitDepthLuma, c.bitDepth);
    EXPECT_EQ(info->bitDepthChroma, c.bitDepth);
    ASSERT_EQ(info->colour.has_value(), c.colour.has_value());
    if (c.colour) {
      EXPECT_EQ(info->colour->primaries, c.colour->primaries);
      EXPECT_EQ(info->colour->transfer, c.colour->transfer);
      EXPECT_EQ(info->colour->matrix, c.colour->matrix);
      EXPECT_EQ(info->colour->fullRange, c.colour->fullRange);
    }
    ASSERT_EQ(info->masteringDisplay.has_value(), c.hdrSei);
    ASSERT_EQ(info->contentLightLevel.has_value(), c.hdrSei);
    if (c.hdrSei) {
      EXPECT_EQ(Bytes(info->masteringDisplay->begin(), info->masteringDisplay->end()), kMasteringDisplay);
      EXPECT_EQ(Bytes(info->contentLightLevel->begin(), info->contentLightLevel->end()), kContentLightLevel);
    }
  }
}

// An hvcC box: 8 bytes of size and type, then the record unchanged.
Golden HvccBox(const Bytes& record) {
  Golden box;
  box.u32(static_cast<uint32_t>(8 + record.size())).text("hvcC").raw(record);
  return box;
}

TEST_F(HevcX265Test, SampleEntryBoxes) {
  const auto write = [](const Bytes& record) {
    return BoxBytes([&](BoxWriter& out) { WriteHevcSampleEntryBoxes(out, record); });
  };

  const Bytes plain = BuildHevcConfig(Of(kX265Cases[0]).apart.config, {});
  // Main8 has neither a colour description nor HDR SEI, so only the hvcC box is written.
  EXPECT_EQ(write(plain), HvccBox(plain).bytes());

  const Bytes hdr = BuildHevcConfig(Of(kX265Cases[1]).apart.config, {});
  // colr is 19 bytes: 8 of header, 'nclx', three 16-bit codes, and a byte whose top bit marks full
  // range, here 0x00 for limited. mdcv is 8 + 24 bytes and clli is 8 + 4.
  const Bytes hdrBoxes = HvccBox(hdr)
                             .u32(19).text("colr").text("nclx").u16(9).u16(16).u16(9).u8(0x00)
                             .u32(32).text("mdcv").raw(kMasteringDisplay)
                             .u32(12).text("clli").u16(1000).u16(400);
  EXPECT_EQ(write(hdr), hdrBoxes);

  const Bytes sdr = BuildHevcConfig(Of(kX265Cases[2]).apart.config, {});
  // The SDR case's HDR SEI stays in the record but gives no mdcv or clli box, only colr with full
  // range 0x80.
  const Bytes sdrBoxes = HvccBox(sdr).u32(19).text("colr").text("nclx").u16(1).u16(1).u16(1).u8(0x80);
  EXPECT_EQ(write(sdr), sdrBoxes);
}

// ---------------------------------------------------------------------------
// Parameter sets written by hand.

class HevcCraftedTest : public ::testing::TestWithParam<SpsShape> {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_P(HevcCraftedTest, ReachesTheVuiAndMergesAsLibavformatDoes) {
  const SpsShape& shape = GetParam();
  const Bytes config = CraftedConfig(shape);

  // libavcodec's decoder reads the colours where they were written.
  if (const std::optional<DecoderColour> decoded = LibavcodecColour(config); decoded && shape.vui) {
    EXPECT_EQ(decoded->primaries, kCraftedColour.primaries);
    EXPECT_EQ(decoded->transfer, kCraftedColour.transfer);
    EXPECT_EQ(decoded->matrix, kCraftedColour.matrix);
    EXPECT_EQ(decoded->fullRange, kCraftedColour.fullRange);
  }

  const Bytes record = BuildHevcConfig(config, {});
  ASSERT_FALSE(record.empty());
  const std::vector<Bytes> units = AnnexBUnits(config);
  // Each array holds exactly the unit it was given, byte for byte, emulation prevention bytes
  // included.
  EXPECT_EQ(ReadArrays(record), (std::vector<RecordArray>{
                                    {true, kVps, {units[0]}}, {true, kSps, {units[1]}}, {true, kPps, {units[2]}}}));
  // Reserved 1 bits sit above each field: four over the 12-bit segmentation (0 without a VUI), six
  // over parallelism and chroma format, and five over each bit depth minus 8.
  const Bytes expectedHeader = Golden()
                                   .u8(1)
                                   .raw(kMergedPtl)
                                   .u16(0xF000 | (shape.vui ? shape.minSpatialSegmentation : 0))
                                   .u8(0xFC | shape.parallelismType)
                                   .u8(0xFC | 1)      // 4:2:0
                                   .u8(0xF8).u8(0xF8)  // 8 bits
                                   .u16(0)             // average frame rate
                                   .u8(3 << 3 | 1 << 2 | 3);  // 3 temporal layers, nested, 4-byte lengths
  EXPECT_EQ(HeaderFields(record), expectedHeader);
  // Compared with libavformat only for shapes it reads the same way. A lone IDR slice is enough as
  // the key frame.
  if (shape.libavformatReadsAlike) {
    EXPECT_EQ(HeaderFields(LibavformatHvcc(config, AnnexB({kIdrSlice}))), expectedHeader);
  }

  const std::optional<HevcStreamInfo> info = ParseHevcConfig(record);
  ASSERT_TRUE(info);
  // The colours sit in the VUI, after the scaling lists, PCM, predicted sets, long-term pictures
  // and HRD, so finding them needs all of that parsed.
  ASSERT_EQ(info->colour.has_value(), shape.vui);
  if (shape.vui) {
    EXPECT_EQ(info->colour->primaries, kCraftedColour.primaries);
    EXPECT_EQ(info->colour->transfer, kCraftedColour.transfer);
    EXPECT_EQ(info->colour->matrix, kCraftedColour.matrix);
    EXPECT_EQ(info->colour->fullRange, kCraftedColour.fullRange);
  }
}

// Without a VUI the header carries segmentation 0 and parallelism 0. The slices-only shape gives 1
// without wavefronts.
INSTANTIATE_TEST_SUITE_P(
    HevcShapes, HevcCraftedTest,
    ::testing::Values(kFullShape,  //
                      SpsShape{"NoVui", false, false, false, 0, true, true, 0},
                      SpsShape{"FixedRateInGeneral", true, true, true, 200, true, false, 3},
                      SpsShape{"NoHrdSlicesOnly", true, false, false, 100, false, true, 1},
                      // Without a segmentation the parallelism does not matter: 0.
                      SpsShape{"NoSegmentation", true, true, false, 0, true, true, 0}),
    [](const ::testing::TestParamInfo<SpsShape>& info) { return std::string(info.param.name); });

TEST(HevcSourceTest, KeyFrameStandsInForAHostConfigThatCannotServe) {
  const Bytes vps = CraftedVps(), sps = CraftedSps(kFullShape), pps = CraftedPps(true);
  const Bytes keyFrame = LengthPrefixed({vps, sps, pps, kIdrSlice});
  const Bytes expected = BuildHevcConfig(AnnexB({vps, sps, pps}), {});
  ASSERT_FALSE(expected.empty());
  // Half an SPS still splits out as a unit but fails to parse.
  const Bytes cutSps(sps.begin(), sps.begin() + sps.size() / 2);
  struct Case {
    const char* name;
    Bytes hostConfig;
  };
  const Case cases[] = {
      {"Nothing", {}},
      {"NoPps", AnnexB({vps, sps})},
      {"SpsCutShort", AnnexB({vps, cutSps, pps})},
      {"RecordCutShort", Bytes(expected.begin(), expected.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each host configuration that cannot serve falls back to the key frame's sets, giving the
    // same record the whole sets give.
    EXPECT_EQ(BuildHevcConfig(c.hostConfig, keyFrame), expected);
  }
}

TEST(HevcSeiTest, RebuiltFromTheDeclarativeMessagesOfTheFirstSourceWithAny) {
  const Bytes vps = CraftedVps(), sps = CraftedSps(kFullShape), pps = CraftedPps(true);
  // Max-cll 100 and max-fall 50, which tell which source the record's SEI came from.
  const Bytes otherSei = Unit(kPrefixSei, {144, 4, 0x00, 0x64, 0x00, 0x32, 0x80});
  // Only user data unregistered, which the record never keeps.
  const Bytes userDataOnly = Unit(kPrefixSei, {5, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 'x', 0x80});
  struct Case {
    const char* name;
    Bytes hostConfig, keyFrame;
    std::optional<Bytes> sei;  // the record's SEI unit
  };
  const Case cases[] = {
      {"InTheHostConfig", AnnexB({vps, sps, pps, CraftedSei()}), {}, DeclarativeOfCraftedSei()},
      {"InTheKeyFrame", AnnexB({vps, sps, pps}), LengthPrefixed({vps, sps, pps, CraftedSei()}),
       DeclarativeOfCraftedSei()},
      {"HostConfigFirst", AnnexB({vps, sps, pps, CraftedSei()}), LengthPrefixed({otherSei}),
       DeclarativeOfCraftedSei()},
      {"HostConfigWithoutDeclarative", AnnexB({vps, sps, pps, userDataOnly}), LengthPrefixed({otherSei}), otherSei},
      {"KeyFrameOnly", {}, LengthPrefixed({vps, sps, pps, userDataOnly, CraftedSei()}), DeclarativeOfCraftedSei()},
      {"None", AnnexB({vps, sps, pps, userDataOnly}), LengthPrefixed({userDataOnly}), std::nullopt},
  };
  // The host's declarative messages win when there are any. Otherwise the key frame's are used,
  // and a source with only user data adds no array.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RecordArray> arrays = ReadArrays(BuildHevcConfig(c.hostConfig, c.keyFrame));
    ASSERT_EQ(arrays.size(), c.sei ? 4u : 3u);
    if (c.sei) {
      EXPECT_EQ(arrays[3], (RecordArray{false, kPrefixSei, {*c.sei}}));
    }
  }
}

TEST(HevcSeiTest, HlgStreamGetsItsMetadataBoxes) {
  // The VUI says HLG (18) in full range, and the SEI gives both HDR boxes.
  const Bytes record = BuildHevcConfig(AnnexB({CraftedVps(), CraftedSps(kFullShape), CraftedPps(true), CraftedSei()}), {});
  const Bytes boxes = BoxBytes([&](BoxWriter& out) { WriteHevcSampleEntryBoxes(out, record); });
  const Bytes expected = HvccBox(record)
                             .u32(19).text("colr").text("nclx").u16(9).u16(18).u16(9).u8(0x80)
                             .u32(32).text("mdcv").raw(kMasteringDisplay)
                             .u32(12).text("clli").raw(kContentLightLevel);
  EXPECT_EQ(boxes, expected);
}

// ---------------------------------------------------------------------------
// Broken input.

TEST(HevcMalformedTest, NoRecordWithoutAWholeSetThatParses) {
  const Bytes vps = CraftedVps(), sps = CraftedSps(kFullShape), pps = CraftedPps(true);
  const Bytes record = BuildHevcConfig(AnnexB({vps, sps, pps}), {});
  ASSERT_FALSE(record.empty());
  Bytes overrunRecord = record;
  // Offset 23 is the first array. Skipping its type and count, 23 + 3 + 1 is the low byte of the
  // VPS's 16-bit length, so the unit now claims one byte more than it has.
  overrunRecord[23 + 3 + 1] += 1;  // the VPS's length
  Bytes keyFrameCutInSps = LengthPrefixed({vps, sps, pps});
  // Keeps the whole VPS and half the SPS, lengths included, so the SPS's length runs past the end.
  keyFrameCutInSps.resize(4 + vps.size() + 4 + sps.size() / 2);
  Bytes spsOutOfRange = sps;
  // Byte 2 is the first payload byte: a 4-bit VPS id, then a 3-bit sps_max_sub_layers_minus1, then
  // the nesting flag. 0x0F makes that field 7, one above the most HEVC allows.
  spsOutOfRange[2] = 0x0F;  // 8 sub-layers
  const Bytes longPps = [&] {
    Bytes unit = pps;
    // 70000 bytes inserted before the trailing byte, more than a 16-bit nalUnitLength can hold.
    unit.insert(unit.end() - 1, 70000, 0x55);
    return unit;
  }();

  struct Case {
    const char* name;
    Bytes hostConfig, keyFrame;
    bool hostHasParameterSets;
  };
  // In ForbiddenBitSet, 0xC2 is the SPS header 0x42 with the forbidden bit set.
  const Case cases[] = {
      {"Nothing", {}, {}, false},
      {"NoPps", AnnexB({vps, sps}), LengthPrefixed({vps, sps}), false},
      {"SpsCutShort", AnnexB({vps, Bytes(sps.begin(), sps.begin() + sps.size() / 2), pps}), {}, true},
      {"SpsHeaderOnly", AnnexB({vps, {0x42, 0x01}, pps}), {}, true},
      {"SpsOutOfRange", AnnexB({vps, spsOutOfRange, pps}), {}, true},
      {"VpsCutShort", AnnexB({Bytes(vps.begin(), vps.begin() + 8), sps, pps}), {}, true},
      {"ForbiddenBitSet", AnnexB({vps, Bytes{0xC2, 0x01, 0x55}, pps}), {}, false},
      {"UnitTooLongForTheRecord", AnnexB({vps, sps, longPps}), {}, true},
      {"RecordOverrun", overrunRecord, {}, false},
      {"RecordVersion2", [&] { Bytes r = record; r[0] = 2; return r; }(), {}, false},
      {"RecordWithTrailingByte", [&] { Bytes r = record; r.push_back(0x80); return r; }(), {}, false},
      {"LengthPrefixedHostConfig", LengthPrefixed({vps, sps, pps}), {}, false},
      {"KeyFrameCutInSps", {}, keyFrameCutInSps, false},
      {"KeyFrameLengthPastItsEnd", {}, [&] { Bytes f = LengthPrefixed({vps, sps, pps}); f[3] += 100; return f; }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases still hold all three unit types and report parameter sets. Even so, no case
    // builds a record or parses as one.
    EXPECT_EQ(HevcConfigHasParameterSets(c.hostConfig), c.hostHasParameterSets);
    EXPECT_TRUE(BuildHevcConfig(c.hostConfig, c.keyFrame).empty());
    EXPECT_FALSE(ParseHevcConfig(c.hostConfig));
  }
}

TEST(HevcMalformedTest, ParseRefusesWhatBuildCouldNotHaveMade) {
  const Bytes vps = CraftedVps(), sps = CraftedSps(kFullShape), pps = CraftedPps(true);
  const Bytes record = BuildHevcConfig(AnnexB({vps, sps, pps, CraftedSei()}), {});
  ASSERT_TRUE(ParseHevcConfig(record));

  // A record rewritten with other arrays under the same header.
  const auto withArrays = [&](std::vector<RecordArray> arrays) {
    // Header bytes 0 to 21, then a new numOfArrays.
    Bytes out(record.begin(), record.begin() + 22);
    out.push_back(static_cast<uint8_t>(arrays.size()));
    for (const RecordArray& array : arrays) {
      out.push_back(static_cast<uint8_t>((array.complete ? 0x80 : 0) | array.nalType));
      // numNalus high byte 0, enough for the one-unit arrays used here.
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(array.units.size()));
      for (const Bytes& unit : array.units) {
        out.push_back(static_cast<uint8_t>(unit.size() >> 8));
        out.push_back(static_cast<uint8_t>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
      }
    }
    return out;
  };
  const RecordArray vpsArray{true, kVps, {vps}}, spsArray{true, kSps, {sps}}, ppsArray{true, kPps, {pps}};
  // Claims 24 bytes of mastering display but holds only three.
  const Bytes seiPastItsEnd = Unit(kPrefixSei, {137, 24, 1, 2, 3, 0x80});
  // The rewriter gives a record that parses for the three sets, so each refusal below comes from
  // the arrays' contents.
  EXPECT_TRUE(ParseHevcConfig(withArrays({vpsArray, spsArray, ppsArray})));
  EXPECT_FALSE(ParseHevcConfig(withArrays({vpsArray, ppsArray})));
  // An SPS of only its header and one byte.
  EXPECT_FALSE(ParseHevcConfig(withArrays({vpsArray, {true, kSps, {{0x42, 0x01, 0x01}}}, ppsArray})));
  // An SEI message that runs past its unit's end rejects the whole record, not just the SEI.
  EXPECT_FALSE(ParseHevcConfig(withArrays({vpsArray, spsArray, ppsArray, {false, kPrefixSei, {seiPastItsEnd}}})));

  // Every cut of a record: nothing; every cut of its Annex B form: a record
  // only when the SPS is whole, and then one that parses.
  for (size_t size = 0; size < record.size(); ++size) {
    const Bytes cut(record.begin(), record.begin() + size);
    EXPECT_FALSE(ParseHevcConfig(cut)) << size;
    EXPECT_TRUE(BuildHevcConfig(cut, {}).empty()) << size;
  }
  const Bytes annexB = AnnexB({vps, sps, pps, CraftedSei()});
  for (size_t size = 0; size < annexB.size(); ++size) {
    const Bytes built = BuildHevcConfig(Bytes(annexB.begin(), annexB.begin() + size), {});
    if (!built.empty()) {
      EXPECT_TRUE(ParseHevcConfig(built)) << size;
    }
  }
}

TEST(HevcMalformedTest, SampleEntryOfAnUnreadableRecordIsItsHvccAlone) {
  const Bytes junk = {1, 2, 3};
  // A record that does not parse yields no colour or HDR boxes, yet it is still wrapped unchanged
  // as hvcC.
  const Bytes boxes = BoxBytes([&](BoxWriter& out) { WriteHevcSampleEntryBoxes(out, junk); });
  EXPECT_EQ(boxes, HvccBox(junk).bytes());
}

}  // namespace
}  // namespace capmux
