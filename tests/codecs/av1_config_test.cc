// AV1 in MP4: records from sequence headers written here bit by bit, samples
// from OBUs written by hand, and a real encoder's stream, whose record must
// be the one libavformat's mp4 muxer writes.
#include "codecs/av1_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "mp4/box_bytes.h"
#include "mp4/codec_entry_boxes.h"
#include "temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Bytes;
using testing::FindBox;
using testing::Golden;
using testing::ReadU32;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A payload written field by field, most significant bit first, closed by
// trailing_bits(): a one, then zeros to the byte's end.
class Bits {
 public:
  Bits& f(unsigned width, uint64_t value) {
    for (unsigned i = width; i-- > 0;) Put(value >> i & 1);
    return *this;
  }
  Bits& fields(const Bits& more) {
    for (bool bit : more.bits_) Put(bit);
    return *this;
  }
  Bytes withTrailingBits() const {
    Bits all = *this;
    all.Put(1);
    while (all.bits_.size() % 8 != 0) all.Put(0);
    Bytes bytes(all.bits_.size() / 8, 0);
    for (size_t i = 0; i < all.bits_.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>(all.bits_[i] << (7 - i % 8));
    return bytes;
  }

 private:
  void Put(bool bit) { bits_.push_back(bit); }
  std::vector<bool> bits_;
};

// A sequence header's fields from the frame size to the colour config: a
// 1920x1080 frame, order hints, no frame ids, screen content tools chosen
// per frame.
Bits FrameSizeAndTools(bool reducedStillPictureHeader) {
  Bits b;
  b.f(4, 10).f(4, 10);        // frame_width_bits_minus_1, frame_height_bits_minus_1
  b.f(11, 1919).f(11, 1079);  // max_frame_width_minus_1, max_frame_height_minus_1
  if (!reducedStillPictureHeader) b.f(1, 0);  // frame_id_numbers_present_flag
  b.f(1, 0).f(1, 1).f(1, 1);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reducedStillPictureHeader) {
    b.f(1, 1).f(1, 1).f(1, 1).f(1, 1);  // interintra compound, masked compound, warped motion, dual filter
    b.f(1, 1);                          // enable_order_hint
    b.f(1, 1).f(1, 1);                  // enable_jnt_comp, enable_ref_frame_mvs
    b.f(1, 1);                          // seq_choose_screen_content_tools: so seq_choose_integer_mv follows
    b.f(1, 0).f(1, 1);                  // seq_choose_integer_mv 0, seq_force_integer_mv
    b.f(3, 6);                          // order_hint_bits_minus_1
  }
  b.f(1, 0).f(1, 1).f(1, 1);  // enable_superres, enable_cdef, enable_restoration
  return b;
}

// The start of a sequence header with one operating point at level.
Bits SimpleStart(unsigned profile, unsigned level) {
  Bits b;
  b.f(3, profile).f(1, 0).f(1, 0);  // still_picture, reduced_still_picture_header
  b.f(1, 0);                        // timing_info_present_flag
  b.f(1, 0);                        // initial_display_delay_present_flag
  b.f(5, 0);                        // operating_points_cnt_minus_1
  b.f(12, 0).f(5, level);
  if (level > 7) b.f(1, 0);  // seq_tier
  return b;
}

// Timing info, a decoder model and two operating points, the first at level
// 9 of the high tier: all of it to be skipped correctly.
Bits StartWithEverything() {
  Bits b;
  b.f(3, 0).f(1, 0).f(1, 0);
  b.f(1, 1);                            // timing_info_present_flag
  b.f(32, 1001).f(32, 60000);           // num_units_in_display_tick, time_scale
  b.f(1, 1).f(5, 0).f(1, 1).f(5, 0b01010);  // equal_picture_interval; uvlc(): 5 zeros, a one, 5 bits (41)
  b.f(1, 1);                            // decoder_model_info_present_flag
  b.f(5, 9).f(32, 90000).f(5, 20).f(5, 15);  // buffer_delay_length_minus_1 (10 bits), tick, lengths
  b.f(1, 1);                            // initial_display_delay_present_flag
  b.f(5, 1);                            // two operating points
  b.f(12, 0x103).f(5, 9).f(1, 1);       // idc, seq_level_idx 9, seq_tier 1
  b.f(1, 1).f(10, 700).f(10, 300).f(1, 0);  // decoder model: buffer delays, low_delay_mode_flag
  b.f(1, 1).f(4, 9);                    // initial_display_delay_minus_1
  b.f(12, 0x101).f(5, 4);               // idc, seq_level_idx 4: no tier
  b.f(1, 0);                            // no decoder model for this one
  b.f(1, 0);                            // nor initial display delay
  return b;
}

constexpr bool kNoFilmGrain = false;

Bytes SequenceHeaderPayload(const Bits& start, bool reduced, const Bits& colorConfig) {
  return Bits()
      .fields(start)
      .fields(FrameSizeAndTools(reduced))
      .fields(colorConfig)
      .f(1, kNoFilmGrain)
      .withTrailingBits();
}

// A sized OBU of type with payload: obu_header() with has_size_field, then a
// one-byte leb128.
Bytes SizedObu(uint8_t type, const Bytes& payload) {
  EXPECT_LT(payload.size(), 128u);
  return Concat({{static_cast<uint8_t>(type << 3 | 0x02), static_cast<uint8_t>(payload.size())}, payload});
}

constexpr uint8_t kSequenceHeader = 1, kTemporalDelimiter = 2, kFrameHeader = 3, kTileGroup = 4, kMetadata = 5,
                  kFrame = 6, kRedundantFrameHeader = 7, kPadding = 15;

const Bytes kTd = {0x12, 0x00};  // a temporal delimiter

// Main profile, 8 bits, 4:2:0, no colour description: av1C fields 0x08 0x0C.
Bytes MainSequenceHeader() {
  return SequenceHeaderPayload(SimpleStart(0, 8), false, Bits().f(1, 0).f(1, 0).f(1, 0).f(1, 0).f(2, 0).f(1, 0));
}

struct SequenceHeaderCase {
  const char* name;
  Bytes payload;
  uint8_t fields1, fields2;  // av1C bytes 1 and 2
  uint8_t bitDepth;
  bool monochrome;
  uint8_t subsamplingX, subsamplingY;
  std::optional<Av1StreamInfo::Colour> colour;
};

std::vector<SequenceHeaderCase> SequenceHeaderCases() {
  // color_config() fields, in order, per case.
  return {
      {"main, 8 bits, 4:2:0, no colour description", MainSequenceHeader(),
       0x08,  // profile 0, level 8
       0x0C,  // tier 0, 8 bits, 4:2:0, position 0
       8, false, 1, 1, std::nullopt},
      {"main, 10 bits, BT.2020 PQ, colocated chroma; timing, decoder model, two operating points",
       SequenceHeaderPayload(StartWithEverything(), false,
                             Bits()
                                 .f(1, 1)                        // high_bitdepth
                                 .f(1, 0)                        // mono_chrome
                                 .f(1, 1).f(8, 9).f(8, 16).f(8, 9)  // BT.2020, PQ, BT.2020 NCL
                                 .f(1, 0)                        // color_range
                                 .f(2, 2)                        // chroma_sample_position: colocated
                                 .f(1, 0)),                      // separate_uv_delta_q
       0x09,  // profile 0, level 9 of the first operating point
       0xCE,  // tier 1, high_bitdepth, 4:2:0, position 2
       10, false, 1, 1, Av1StreamInfo::Colour{9, 16, 9, false}},
      {"high, 4:4:4, full range BT.709", 
       SequenceHeaderPayload(SimpleStart(1, 4), false,
                             Bits().f(1, 0).f(1, 1).f(8, 1).f(8, 1).f(8, 1).f(1, 1).f(1, 1)),  // no mono_chrome bit
       0x24, 0x00, 8, false, 0, 0, Av1StreamInfo::Colour{1, 1, 1, true}},
      {"professional, 12 bits, 4:2:2",
       SequenceHeaderPayload(SimpleStart(2, 12), false,
                             Bits()
                                 .f(1, 1).f(1, 1)  // high_bitdepth, twelve_bit
                                 .f(1, 0).f(1, 0)  // mono_chrome, color_description_present_flag
                                 .f(1, 0)          // color_range
                                 .f(1, 1).f(1, 0)  // subsampling_x, subsampling_y
                                 .f(1, 0)),        // no chroma_sample_position for 4:2:2
       0x4C, 0x68, 12, false, 1, 0, std::nullopt},
      {"monochrome",
       SequenceHeaderPayload(SimpleStart(0, 5), false, Bits().f(1, 0).f(1, 1).f(1, 0).f(1, 1)),
       0x05, 0x1C, 8, true, 1, 1, std::nullopt},
      {"sRGB: range and subsampling implied",
       // separate_uv_delta_q 0 right after the description: a color_range
       // read there would say limited range.
       SequenceHeaderPayload(SimpleStart(1, 8), false, Bits().f(1, 0).f(1, 1).f(8, 1).f(8, 13).f(8, 0).f(1, 0)),
       0x28, 0x00, 8, false, 0, 0, Av1StreamInfo::Colour{1, 13, 0, true}},
      {"reduced still picture header",
       SequenceHeaderPayload(Bits().f(3, 0).f(1, 1).f(1, 1).f(5, 13), true,
                             Bits().f(1, 0).f(1, 0).f(1, 0).f(1, 0).f(2, 1).f(1, 0)),
       0x0D, 0x0D, 8, false, 1, 1, std::nullopt},
  };
}

TEST(Av1ConfigTest, RecordFromSequenceHeadersWrittenBitByBit) {
  for (const SequenceHeaderCase& c : SequenceHeaderCases()) {
    SCOPED_TRACE(c.name);
    const Bytes obu = SizedObu(kSequenceHeader, c.payload);
    const Bytes record = BuildAv1Config(obu, {});
    EXPECT_EQ(record, Concat({{0x81, c.fields1, c.fields2, 0x00}, obu}));
    const std::optional<Av1StreamInfo> info = ParseAv1Config(record);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->profile, c.fields1 >> 5);
    EXPECT_EQ(info->level, c.fields1 & 0x1F);
    EXPECT_EQ(info->tier, c.fields2 >> 7);
    EXPECT_EQ(info->bitDepth, c.bitDepth);
    EXPECT_EQ(info->monochrome, c.monochrome);
    EXPECT_EQ(info->subsamplingX, c.subsamplingX);
    EXPECT_EQ(info->subsamplingY, c.subsamplingY);
    ASSERT_EQ(info->colour.has_value(), c.colour.has_value());
    if (c.colour) {
      EXPECT_EQ(info->colour->primaries, c.colour->primaries);
      EXPECT_EQ(info->colour->transfer, c.colour->transfer);
      EXPECT_EQ(info->colour->matrix, c.colour->matrix);
      EXPECT_EQ(info->colour->fullRange, c.colour->fullRange);
    }
  }
}

TEST(Av1ConfigTest, WhereTheSequenceHeaderComesFrom) {
  const Bytes payload = MainSequenceHeader();
  const Bytes sized = SizedObu(kSequenceHeader, payload);
  const Bytes header = {0x81, 0x08, 0x0C, 0x00};
  const Bytes record = Concat({header, sized});
  const Bytes metadata = SizedObu(kMetadata, {0x01, 0x03, 0xE8, 0x01, 0xF4, 0x80});  // content light level
  const Bytes frame = SizedObu(kFrame, {0x10, 0x20, 0x00});
  const Bytes monochrome = SizedObu(kSequenceHeader, SequenceHeaderCases()[4].payload);
  const struct {
    const char* name;
    Bytes host, keyFrame;
    Bytes expected;  // empty: no record
  } cases[] = {
      {"a sized OBU", sized, {}, record},
      {"the last OBU without a size field", Concat({kTd, {0x08}, payload}), {}, record},
      {"a size longer than it needs", Concat({{0x0A, static_cast<uint8_t>(0x80 | payload.size()), 0x00}, payload}), {},
       record},
      {"an extension byte, kept", Concat({{0x0C, 0x00}, payload}), {},
       Concat({header, {0x0E, 0x00, static_cast<uint8_t>(payload.size())}, payload})},
      // libavformat keeps the host's metadata OBUs: they hold for the stream.
      {"metadata OBUs kept", Concat({kTd, sized, metadata}), {}, Concat({record, metadata})},
      {"an av1C, its fields made again", Concat({{0x81, 0xFF, 0xFF, 0x1F}, sized}), {}, record},
      {"a key frame", {}, Concat({sized, frame}), record},
      {"a key frame's metadata left out", {}, Concat({metadata, sized, frame}), record},
      {"a host's configuration without one: the key frame", kTd, Concat({sized, frame}), record},
      {"the host's before the key frame's", monochrome, Concat({sized, frame}),
       Concat({{0x81, 0x05, 0x1C, 0x00}, monochrome})},
      {"neither has one", kTd, frame, {}},
      {"a sequence header cut short", SizedObu(kSequenceHeader, {0x00, 0x00}), {}, {}},
      {"OBUs that do not parse", Concat({{0x8A}, sized}), {}, {}},
      {"a size past the end", Concat({{0x0A, static_cast<uint8_t>(payload.size() + 1)}, payload}), {}, {}},
      {"an av1C too short", {0x81, 0x08, 0x0C}, {}, {}},
      {"an av1C of another version", Concat({{0x82, 0x08, 0x0C, 0x00}, sized}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildAv1Config(c.host, c.keyFrame), c.expected);
    if (c.keyFrame.empty()) {
      EXPECT_EQ(Av1ConfigHasSequenceHeader(c.host), !c.expected.empty());
    }
  }
  EXPECT_FALSE(Av1ConfigHasSequenceHeader(kTd));
  EXPECT_FALSE(Av1ConfigHasSequenceHeader({}));
}

TEST(Av1ConfigTest, ParseTakesOnlyRecordsAsTheyAreMade) {
  const Bytes record = BuildAv1Config(SizedObu(kSequenceHeader, MainSequenceHeader()), {});
  ASSERT_TRUE(ParseAv1Config(record).has_value());
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = record;
    b.at(at) = value;
    return b;
  };
  const struct {
    const char* name;
    Bytes av1c;
  } cases[] = {
      {"empty", {}},
      {"fields unlike the sequence header's", with(1, 0x09)},
      {"an initial presentation delay", with(3, 0x10)},
      {"cut short", Bytes(record.begin(), record.end() - 1)},
      {"bytes after its OBUs", Concat({record, {0x00}})},
      {"no OBUs", Bytes(record.begin(), record.begin() + 4)},
      {"OBUs alone", Bytes(record.begin() + 4, record.end())},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAv1Config(c.av1c).has_value()) << c.name;
}

TEST(Av1ConfigTest, SampleEntryBoxes) {
  const std::vector<SequenceHeaderCase> headers = SequenceHeaderCases();
  const Bytes described = BuildAv1Config(SizedObu(kSequenceHeader, headers[1].payload), {});
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteAv1SampleEntryBoxes(out, described); }),
            Golden()
                .u32(8 + static_cast<uint32_t>(described.size())).text("av1C").raw(described)
                .u32(19).text("colr").text("nclx").u16(9).u16(16).u16(9).u8(0x00)
                .bytes());
  const Bytes fullRange = BuildAv1Config(SizedObu(kSequenceHeader, headers[2].payload), {});
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteAv1SampleEntryBoxes(out, fullRange); }),
            Golden()
                .u32(8 + static_cast<uint32_t>(fullRange.size())).text("av1C").raw(fullRange)
                .u32(19).text("colr").text("nclx").u16(1).u16(1).u16(1).u8(0x80)
                .bytes());
  // Without a colour description, no 'colr'.
  const Bytes plain = BuildAv1Config(SizedObu(kSequenceHeader, headers[0].payload), {});
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteAv1SampleEntryBoxes(out, plain); }),
            Golden().u32(8 + static_cast<uint32_t>(plain.size())).text("av1C").raw(plain).bytes());
}

// What the recording stores of a packet, checking on the way that every
// piece it is given is either small enough to be copied or lies in the
// packet, and how many pieces there were.
struct Stored {
  Bytes bytes;
  size_t pieces = 0;
};

Stored Store(const Bytes& packet) {
  Stored stored;
  const size_t total = ForEachAv1SampleChunk(packet.data(), packet.size(), [&](const uint8_t* piece, size_t size) {
    const bool inPacket = piece >= packet.data() && piece + size <= packet.data() + packet.size();
    EXPECT_TRUE(size <= kMaxAv1MadePieceSize || inPacket) << "a piece of " << size << " bytes outside the packet";
    EXPECT_GT(size, 0u);
    stored.bytes.insert(stored.bytes.end(), piece, piece + size);
    ++stored.pieces;
  });
  EXPECT_EQ(total, stored.bytes.size());
  return stored;
}

TEST(Av1SampleChunkTest, PacketsBecomeStoredTemporalUnits) {
  const Bytes sequenceHeader = SizedObu(kSequenceHeader, MainSequenceHeader());
  const Bytes frame = SizedObu(kFrame, {0x10, 0x20, 0x30});
  const Bytes metadata = SizedObu(kMetadata, {0x04, 0xB5, 0x80});
  const Bytes large(200, 0x5A);
  const struct {
    const char* name;
    Bytes packet;
    Bytes stored;
    size_t pieces;
  } cases[] = {
      {"the usual packet: in one piece", Concat({kTd, sequenceHeader, frame}), Concat({sequenceHeader, frame}), 1},
      {"a frame without its size", Concat({kTd, {0x30, 0x10, 0x20, 0x30}}), frame, 2},
      {"padding left out", Concat({frame, SizedObu(kPadding, {0, 0, 0}), metadata}), Concat({frame, metadata}), 2},
      {"a temporal delimiter without a size", Concat({{0x10}}), {}, 0},
      {"an extension byte kept", {0x34, 0x28, 0xAB}, {0x36, 0x28, 0x01, 0xAB}, 2},
      {"a size of two bytes made up", Concat({frame, {0x30}, large}), Concat({frame, {0x32, 0xC8, 0x01}, large}), 3},
      {"an empty OBU without a size", {0x18}, {0x1A, 0x00}, 1},
      {"a packet of nothing", {}, {}, 0},
      // A packet whose OBUs do not parse is all there is: kept whole.
      {"the forbidden bit", {0xB2, 0x01, 0x00}, {0xB2, 0x01, 0x00}, 1},
      {"a size cut short", {0x12, 0x00, 0x32, 0x80}, {0x12, 0x00, 0x32, 0x80}, 1},
      {"a size past the end", {0x32, 0x05, 0x01}, {0x32, 0x05, 0x01}, 1},
      {"a reserved type", {0x4A, 0x00}, {0x4A, 0x00}, 1},
      {"zeros", Bytes(16, 0), Bytes(16, 0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored stored = Store(c.packet);
    EXPECT_EQ(stored.bytes, c.stored);
    EXPECT_EQ(stored.pieces, c.pieces);
  }
}

bool CouldBeStored(const Bytes& sample) {
  SampleBytesInMemory bytes(sample.data(), sample.size());
  return CouldBeStoredAv1Sample(static_cast<uint32_t>(sample.size()), bytes);
}

TEST(Av1StoredSampleTest, WhatTheCheckAsks) {
  const Bytes sequenceHeader = SizedObu(kSequenceHeader, MainSequenceHeader());
  const Bytes frame = SizedObu(kFrame, {0x10, 0x20, 0x30});
  const struct {
    const char* name;
    Bytes sample;
    bool passes;
  } cases[] = {
      {"a key frame", Concat({sequenceHeader, frame}), true},
      {"tile data ending in zeros", SizedObu(kFrame, {0x10, 0x00, 0x00}), true},
      {"a frame header and a tile group", Concat({SizedObu(kFrameHeader, {0x10, 0x80}), SizedObu(kTileGroup, {0x00})}),
       true},
      {"padding of zeros", Concat({frame, SizedObu(kPadding, {0, 0})}), true},
      {"an extension byte", {0x36, 0x28, 0x01, 0xAB}, true},
      {"a size longer than it needs", {0x32, 0x81, 0x00, 0xAB}, true},
      {"nothing", {}, true},
      {"a header of zeros", Concat({frame, {0x00, 0x00}}), false},
      {"all zeros", Bytes(sequenceHeader.size(), 0), false},
      {"an OBU without its size", {0x30, 0x10, 0x20}, false},
      {"the forbidden bit", {0xB2, 0x01, 0xAB}, false},
      {"a reserved type", Concat({frame, {0x4A, 0x00}}), false},
      {"a size one past the end", {0x32, 0x04, 0x10, 0x20, 0x30}, false},
      {"a size one short", {0x32, 0x02, 0x10, 0x20, 0x30}, false},
      {"a header alone at the end", Concat({frame, {0x32}}), false},
      {"a size cut short at the end", Concat({frame, {0x32, 0x80}}), false},
      {"a sequence header ending in zero", SizedObu(kSequenceHeader, {0x00, 0x00, 0x00, 0x00}), false},
      {"a sequence header of nothing", SizedObu(kSequenceHeader, {}), false},
      {"a metadata OBU ending in zero", SizedObu(kMetadata, {0x04, 0x00}), false},
      {"a frame header ending in zero", SizedObu(kFrameHeader, {0x10, 0x00}), false},
      {"a redundant frame header ending in zero", SizedObu(kRedundantFrameHeader, {0x10, 0x00}), false},
      {"a temporal delimiter with bytes", SizedObu(kTemporalDelimiter, {0x80}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CouldBeStored(c.sample), c.passes) << c.name;
}

// A repair checks every sample of a file: the headers, sizes and last bytes
// are read, never a frame's data.
TEST(Av1StoredSampleTest, ReadsOnlyHeadersSizesAndLastBytes) {
  class CountingBytes final : public SampleBytes {
   public:
    explicit CountingBytes(const Bytes& sample) : memory_(sample.data(), sample.size()) {}
    bool Read(uint64_t offset, uint8_t* into, size_t size) override {
      read += size;
      return memory_.Read(offset, into, size);
    }
    size_t read = 0;

   private:
    SampleBytesInMemory memory_;
  };
  Bytes frame = {0x32, 0xA0, 0x9C, 0x01};  // 20,000 bytes
  frame.resize(frame.size() + 20'000, 0x5A);
  const Bytes sample = Concat({SizedObu(kSequenceHeader, MainSequenceHeader()), frame});
  CountingBytes bytes(sample);
  EXPECT_TRUE(CouldBeStoredAv1Sample(static_cast<uint32_t>(sample.size()), bytes));
  EXPECT_LT(bytes.read, 64u);
}

// --- A real encoder's stream -------------------------------------------------

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OutputFormatFree {
  void operator()(AVFormatContext* f) const {
    if (f->pb != nullptr) avio_closep(&f->pb);
    avformat_free_context(f);
  }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct EncodedAv1 {
  Bytes extradata;
  std::vector<Bytes> packets;
  std::vector<bool> keys;
  Bytes muxedAv1c;  // the av1C payload libavformat's mp4 muxer wrote
  Bytes muxedColr;  // its 'colr' payload, empty when it wrote none
};

Bytes BoxPayload(const Bytes& file, const char* type) {
  const size_t at = FindBox(file, type);
  if (at == std::string::npos) return {};
  const auto begin = file.begin() + static_cast<ptrdiff_t>(at);
  return Bytes(begin + 8, begin + ReadU32(file, at));
}

// Twelve 128x96 frames, a key frame every ten, described as BT.709, through
// the encoder, and the same packets through libavformat's mp4 muxer. Null
// when this FFmpeg lacks the encoder.
std::optional<EncodedAv1> EncodeAv1(const std::string& encoder) {
  av_log_set_level(AV_LOG_ERROR);
  EncodedAv1 out;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (codec == nullptr) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  AVCodecContext* c = context.get();
  c->width = 128;
  c->height = 96;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, 25};
  c->framerate = {25, 1};
  c->gop_size = 10;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (encoder == "libsvtav1") {
    av_opt_set(c->priv_data, "preset", "12", 0);
  } else {
    av_opt_set(c->priv_data, "cpu-used", "8", 0);
    av_opt_set(c->priv_data, "usage", "realtime", 0);
  }
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  frame->format = c->pix_fmt;
  frame->width = c->width;
  frame->height = c->height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);

  std::vector<PacketPtr> packets;
  auto drain = [&] {
    for (;;) {
      PacketPtr packet(av_packet_alloc());
      if (avcodec_receive_packet(c, packet.get()) != 0) return;
      packets.push_back(std::move(packet));
    }
  };
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(av_frame_make_writable(frame.get()), 0);
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? c->width : c->width / 2, h = plane == 0 ? c->height : c->height / 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          frame->data[plane][y * frame->linesize[plane] + x] =
              static_cast<uint8_t>(plane == 0 ? x * 2 + y + i * 7 : 128 + plane * i);
    }
    frame->pts = i;
    EXPECT_EQ(avcodec_send_frame(c, frame.get()), 0);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
  for (const PacketPtr& p : packets) {
    out.packets.emplace_back(p->data, p->data + p->size);
    out.keys.push_back((p->flags & AV_PKT_FLAG_KEY) != 0);
  }

  testing::TempDir dir;
  const std::string path = dir.path("libavformat.mp4");
  AVFormatContext* raw = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()), 0);
  std::unique_ptr<AVFormatContext, OutputFormatFree> format(raw);
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  EXPECT_GE(avcodec_parameters_from_context(stream->codecpar, c), 0);
  stream->time_base = c->time_base;
  EXPECT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(format.get(), nullptr), 0);
  for (PacketPtr& p : packets) {
    av_packet_rescale_ts(p.get(), c->time_base, stream->time_base);
    p->stream_index = 0;
    EXPECT_GE(av_interleaved_write_frame(format.get(), p.get()), 0);
  }
  EXPECT_GE(av_write_trailer(format.get()), 0);
  format.reset();
  const Bytes file = testing::ReadFileBytes(path);
  out.muxedAv1c = BoxPayload(file, "av1C");
  out.muxedColr = BoxPayload(file, "colr");
  return out;
}

class Av1EncodedTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    static std::map<std::string, std::optional<EncodedAv1>> encoded;
    auto found = encoded.find(GetParam());
    if (found == encoded.end()) found = encoded.emplace(GetParam(), EncodeAv1(GetParam())).first;
    if (!found->second) GTEST_SKIP() << "no " << GetParam() << " in this FFmpeg";
    stream_ = &*found->second;
    ASSERT_FALSE(stream_->packets.empty());
    ASSERT_TRUE(stream_->keys.front());
  }
  const EncodedAv1& stream() const { return *stream_; }

 private:
  const EncodedAv1* stream_ = nullptr;
};

// Where the OBUs of a packet or sample lie; those without a size run to the
// end.
struct ObuSpan {
  uint8_t type;
  size_t start, payload, end;
};

std::vector<ObuSpan> Obus(const Bytes& bytes) {
  std::vector<ObuSpan> obus;
  for (size_t at = 0; at < bytes.size();) {
    ObuSpan obu{static_cast<uint8_t>(bytes[at] >> 3 & 0x0F), at, at + ((bytes[at] & 0x04) ? 2 : 1), bytes.size()};
    if (bytes[at] & 0x02) {
      size_t size = 0;
      for (unsigned shift = 0; obu.payload < bytes.size(); shift += 7) {
        const uint8_t byte = bytes[obu.payload++];
        size |= size_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      obu.end = obu.payload + size;
    }
    obus.push_back(obu);
    at = obu.end;
  }
  return obus;
}

size_t CountOfType(const std::vector<ObuSpan>& obus, uint8_t type) {
  return static_cast<size_t>(
      std::count_if(obus.begin(), obus.end(), [type](const ObuSpan& o) { return o.type == type; }));
}

// The record the recording makes of the host's configuration (FFmpeg's
// extradata: SVT-AV1's stream header; none from libaom here) and the first
// key frame is libavformat's, and so is its 'colr', which libavformat writes
// from the encoder's settings and the recording from the sequence header.
TEST_P(Av1EncodedTest, RecordAndColourAreLibavformats) {
  const Bytes record = BuildAv1Config(stream().extradata, Store(stream().packets.front()).bytes);
  ASSERT_FALSE(stream().muxedAv1c.empty());
  EXPECT_EQ(record, stream().muxedAv1c);
  EXPECT_EQ(Av1ConfigHasSequenceHeader(stream().extradata), !stream().extradata.empty());
  const Bytes boxes = BoxBytes([&](BoxWriter& out) { WriteAv1SampleEntryBoxes(out, record); });
  EXPECT_FALSE(stream().muxedColr.empty());
  EXPECT_EQ(BoxPayload(boxes, "colr"), stream().muxedColr);
}

// A repair without the host's configuration builds the record from a key
// frame. Its fields are those of the host's record; the sequence header is
// the key frame's own, which SVT-AV1 writes with other tool flags than its
// stream header (that one is made before the encoder picks its tools).
TEST_P(Av1EncodedTest, KeyFramesGiveTheRecordsFields) {
  const Bytes& muxed = stream().muxedAv1c;
  ASSERT_GE(muxed.size(), 4u);
  for (size_t i = 0; i < stream().packets.size(); ++i) {
    if (!stream().keys[i]) continue;
    SCOPED_TRACE("key frame " + std::to_string(i));
    const Bytes fromKeyFrame = BuildAv1Config({}, Store(stream().packets[i]).bytes);
    ASSERT_GE(fromKeyFrame.size(), 4u);
    EXPECT_TRUE(std::equal(muxed.begin(), muxed.begin() + 4, fromKeyFrame.begin()));
    if (stream().extradata.empty()) {
      EXPECT_EQ(fromKeyFrame, muxed);  // libavformat made it from the same key frame
    }
  }
}

TEST_P(Av1EncodedTest, StoredSamplesPassAndLostWritesFail) {
  for (size_t i = 0; i < stream().packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Bytes& packet = stream().packets[i];
    const Bytes sample = Store(packet).bytes;
    const std::vector<ObuSpan> obus = Obus(sample);
    ASSERT_FALSE(obus.empty());
    EXPECT_EQ(CountOfType(obus, kTemporalDelimiter), 0u);
    EXPECT_EQ(sample.size(), packet.size() - kTd.size() * CountOfType(Obus(packet), kTemporalDelimiter));
    EXPECT_TRUE(CouldBeStored(sample));

    // Zeros over the head, or over a tail that reaches back to the last
    // OBU's header or size, fail; zeros inside its tile data are not seen.
    for (size_t from = 0; from < obus.back().payload; ++from) {
      Bytes zeroed = sample;
      std::fill(zeroed.begin() + static_cast<ptrdiff_t>(from), zeroed.end(), 0);
      EXPECT_FALSE(CouldBeStored(zeroed)) << "zeros from " << from;
    }
    for (size_t count : {size_t{1}, size_t{2}, sample.size() / 2, sample.size()}) {
      Bytes zeroed = sample;
      std::fill(zeroed.begin(), zeroed.begin() + static_cast<ptrdiff_t>(count), 0);
      EXPECT_FALSE(CouldBeStored(zeroed)) << count << " zeros at the head";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Av1Encoders, Av1EncodedTest, ::testing::Values("libsvtav1", "libaom-av1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "libsvtav1" ? "SvtAv1" : "Aom";
                         });

}  // namespace
}  // namespace capmux
