#include "codecs/nal_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace capmux {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Convert(const Bytes& input) {
  std::vector<uint8_t> buffer;
  const size_t size = ConvertNalUnits(buffer, input.data(), input.size());
  EXPECT_LE(size, buffer.size());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
}

Bytes Repeat(Bytes head, size_t count, uint8_t value) {
  head.insert(head.end(), count, value);
  return head;
}

TEST(ConvertNalUnitsTest, Cases) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {"4-byte and 3-byte start codes",
       {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0xCC, 0, 0, 1, 0x68, 0xDD, 0xEE, 0xFF, 0x11},
       {0, 0, 0, 4, 0x67, 0xAA, 0xBB, 0xCC, 0, 0, 0, 5, 0x68, 0xDD, 0xEE, 0xFF, 0x11}},
      {"neither form is copied", {0, 0, 0, 0x1C, 0x65, 1, 2, 3}, {0, 0, 0, 0x1C, 0x65, 1, 2, 3}},
      {"a start code alone holds no unit", {0, 0, 0, 1}, {}},
      {"4 bytes of neither form", {1, 2, 3, 4}, {}},
      {"a 1-byte unit behind a 3-byte start code", {0, 0, 1, 0x0A}, {0, 0, 0, 1, 0x0A}},
      {"a single unit", {0, 0, 1, 0x65, 1, 2}, {0, 0, 0, 3, 0x65, 1, 2}},
      {"a start code in the last bytes still splits",
       {0, 0, 0, 1, 0x65, 9, 9, 0, 0, 1, 0x41},
       {0, 0, 0, 3, 0x65, 9, 9, 0, 0, 0, 1, 0x41}},
      {"emulation prevention bytes are kept",
       {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 7, 0, 0, 0, 1, 0x41, 5, 6, 7, 8, 9},
       {0, 0, 0, 6, 0x65, 0, 0, 3, 1, 7, 0, 0, 0, 6, 0x41, 5, 6, 7, 8, 9}},
      {"three units",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 4, 5, 6, 7},
       {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 6, 0x68, 3, 4, 5, 6, 7}},
      {"an empty Annex B unit is left out", {0, 0, 1, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 2, 0x65, 0x88}},
      {"bytes before the first start code belong to no unit",
       {0, 0, 0, 0, 0, 1, 0x65, 0x88},
       {0, 0, 0, 2, 0x65, 0x88}},
      {"length-prefixed with a length that reads as 00 00 00 01",
       {0, 0, 0, 1, 0x0A, 0, 0, 0, 3, 0x65, 0x88, 0x84},
       {0, 0, 0, 1, 0x0A, 0, 0, 0, 3, 0x65, 0x88, 0x84}},
      // A stored unit is never empty and never ends in 00: a repair takes a
      // sample whose unit does for one whose tail never reached the disk.
      {"length-prefixed with a zero-length unit: the empty unit goes",
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 0, 0, 0, 0, 1, 0x41},
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
      {"length-prefixed units padded with zeros lose the padding",
       {0, 0, 0, 4, 0x65, 0x88, 0, 0, 0, 0, 0, 3, 0x41, 0x9A, 0},
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 2, 0x41, 0x9A}},
      {"the trailing zero bytes of an Annex B packet belong to no unit",
       {0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A, 0, 0, 0},
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 2, 0x41, 0x9A}},
      {"cabac_zero_words end in 03 and stay",
       {0, 0, 0, 1, 0x65, 0x88, 0, 0, 3, 0, 0, 3},
       {0, 0, 0, 8, 0x65, 0x88, 0, 0, 3, 0, 0, 3}},
      {"a length of 300 reads as a start code", Repeat({0, 0, 1, 0x2C, 0x65}, 299, 0x88),
       Repeat({0, 0, 1, 0x2C, 0x65}, 299, 0x88)},
      // 00 00 01 65 also reads as the length 357, which walks this packet
      // exactly; the "unit" it delimits begins with 0x88, no NAL header.
      {"Annex B whose start code walks as a length", Repeat({0, 0, 1, 0x65, 0x88}, 356, 0x11),
       Repeat({0, 0, 1, 0x66, 0x65, 0x88}, 356, 0x11)},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.input), c.expected) << c.name;
}

// HEVC's two-byte headers decide its form: nal_unit_type 0 (TRAIL_N) is a
// picture there, so only nuh_temporal_id_plus1 0 marks bytes as no header.
TEST(ConvertNalUnitsTest, HevcHeaders) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {"Annex B VPS and a TRAIL_N picture",
       {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x00, 0x01, 0xAF, 0x11},
       {0, 0, 0, 3, 0x40, 0x01, 0x0C, 0, 0, 0, 4, 0x00, 0x01, 0xAF, 0x11}},
      {"length-prefixed TRAIL_N is stored as it is",
       {0, 0, 0, 3, 0x00, 0x01, 0xAF, 0, 0, 0, 3, 0x26, 0x01, 0x7F},
       {0, 0, 0, 3, 0x00, 0x01, 0xAF, 0, 0, 0, 3, 0x26, 0x01, 0x7F}},
      // 00 00 00 01 walks as a length of 1 (H.264 would take it so), but a
      // one-byte unit has no HEVC header: it is a start code.
      {"a one-byte unit is no HEVC unit", {0, 0, 0, 1, 0x26, 0, 0, 0, 2, 0x26, 0x01},
       {0, 0, 0, 7, 0x26, 0, 0, 0, 2, 0x26, 0x01}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer;
    const size_t size = ConvertNalUnits(buffer, c.input.data(), c.input.size(), NalSyntax::kHevc);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size)), c.expected) << c.name;
  }
  // Zeros where the header of a length-prefixed unit would be are none.
  const Bytes zeroHeader = {0, 0, 0, 3, 0x00, 0x00, 0xAF};
  EXPECT_EQ(DetectNalForm(zeroHeader.data(), zeroHeader.size(), NalSyntax::kHevc), NalForm::kUnknown);
  EXPECT_EQ(DetectNalForm(zeroHeader.data(), zeroHeader.size() - 1, NalSyntax::kHevc), NalForm::kUnknown);
}

// Bytes drawn from {00, 01, 02, 41} are thick with start codes and near
// misses (00 00 02, 00 01, 00 00 00 01), at every place in and across the
// scan's 32-byte steps; the first code found must be the first there is.
TEST(FindStartCodeTest, FindsTheFirstCodeWhereverItFalls) {
  const auto naive = [](const uint8_t* from, const uint8_t* end) {
    for (const uint8_t* p = from; end - p >= 3; ++p) {
      if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    }
    return end;
  };
  std::mt19937 random(11);
  const uint8_t alphabet[] = {0x00, 0x00, 0x01, 0x02, 0x41};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  for (size_t size = 0; size <= 80; ++size) {
    for (int trial = 0; trial < 200; ++trial) {
      Bytes bytes(size);
      for (uint8_t& byte : bytes) byte = alphabet[pick(random)];
      const uint8_t* const end = bytes.data() + size;
      for (size_t from = 0; from <= std::min<size_t>(size, 3); ++from) {
        const uint8_t* const begin = bytes.data() + from;
        ASSERT_EQ(FindStartCode(begin, end) - bytes.data(), naive(begin, end) - bytes.data())
            << "size " << size << " from " << from << " trial " << trial;
      }
    }
  }
}

// Every unit size that collides with a start code, in every framing, goes in
// with its bytes unchanged.
TEST(ConvertNalUnitsTest, EveryFramingKeepsEveryUnitSize) {
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 520; ++n) sizes.push_back(n);
  for (size_t n = 65'785; n <= 66'055; n += 5) sizes.push_back(n);
  sizes.push_back(70'000);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> nonZero(1, 255);
  for (size_t size : sizes) {
    // Two units of this size around a 1-byte one, with payload bytes that
    // never form a start code (as emulation prevention guarantees).
    std::vector<Bytes> units;
    for (size_t unitSize : {size, size_t{1}, size}) {
      Bytes unit(unitSize);
      for (uint8_t& byte : unit) byte = static_cast<uint8_t>(nonZero(random));
      unit[0] = 0x41;
      units.push_back(unit);
    }
    Bytes lengthPrefixed, annexB3, annexB4;
    for (const Bytes& unit : units) {
      const size_t n = unit.size();
      lengthPrefixed.insert(lengthPrefixed.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      annexB3.insert(annexB3.end(), {0, 0, 1});
      annexB4.insert(annexB4.end(), {0, 0, 0, 1});
      for (Bytes* framed : {&lengthPrefixed, &annexB3, &annexB4}) framed->insert(framed->end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(Convert(lengthPrefixed), lengthPrefixed) << "length-prefixed, unit size " << size;
    EXPECT_EQ(Convert(annexB3), lengthPrefixed) << "3-byte start codes, unit size " << size;
    EXPECT_EQ(Convert(annexB4), lengthPrefixed) << "4-byte start codes, unit size " << size;
  }
}

TEST(ConvertNalUnitsTest, BufferGrowsOnlyForLargerPackets) {
  std::vector<uint8_t> buffer;
  const Bytes big(1000, 7);
  ConvertNalUnits(buffer, big.data(), big.size());
  EXPECT_EQ(buffer.size(), 4000u);
  const uint8_t* storage = buffer.data();
  const Bytes small = {0, 0, 1, 0x65, 1, 2};
  ConvertNalUnits(buffer, small.data(), small.size());
  ConvertNalUnits(buffer, big.data(), big.size());
  EXPECT_EQ(buffer.data(), storage) << "steady state must not reallocate";
}

TEST(ConvertNalUnitsTest, WorstCaseGrowthFitsTheBuffer) {
  // Back-to-back 3-byte start codes before 1-byte units grow the data most.
  Bytes input = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 1000; ++i) input.insert(input.end(), {0, 0, 1, 0x41});
  input.insert(input.end(), {9, 9, 9, 9, 9, 9});
  std::vector<uint8_t> buffer;
  const size_t size = ConvertNalUnits(buffer, input.data(), input.size());
  EXPECT_GT(size, input.size());
  EXPECT_LE(size, buffer.size());
}

}  // namespace
}  // namespace capmux
