/*
 * Tests ConvertNalUnits, which turns each Annex B start code of 3 or 4 bytes into a 4-byte
 * big-endian length of the unit after it. It writes into a buffer that the caller owns and reuses,
 * and returns how many of that buffer's bytes hold output. The cases cover what passes through
 * unchanged, what yields nothing, and how the buffer is sized.
 */
#include "mp4mux/nal_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace capmux {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps only the returned count of bytes, because the buffer can be larger than the output.
Bytes Convert(const Bytes& input, std::vector<uint8_t>& buffer) {
  const size_t size = ConvertNalUnits(buffer, input.data(), input.size());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
}

TEST(ConvertNalUnitsTest, Cases) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  // Lengths count the unit alone: 0x67 AA BB CC gives 4 and 0x68 DD EE FF 11 gives 5, and each
  // 3-byte start code grows the output by one byte.
  const Case cases[] = {
      {"4-byte and 3-byte start codes",
       {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0xCC, 0, 0, 1, 0x68, 0xDD, 0xEE, 0xFF, 0x11},
       {0, 0, 0, 4, 0x67, 0xAA, 0xBB, 0xCC, 0, 0, 0, 5, 0x68, 0xDD, 0xEE, 0xFF, 0x11}},
      {"already length-prefixed data is copied",
       {0, 0, 0, 0x1C, 0x65, 1, 2, 3},
       {0, 0, 0, 0x1C, 0x65, 1, 2, 3}},
      {"4 bytes hold no unit", {0, 0, 0, 1}, {}},
      {"a single unit", {0, 0, 1, 0x65, 1, 2}, {0, 0, 0, 3, 0x65, 1, 2}},
      {"a start code in the last 5 bytes stays in the last unit",
       {0, 0, 0, 1, 0x65, 9, 9, 0, 0, 1, 0x41},
       {0, 0, 0, 7, 0x65, 9, 9, 0, 0, 1, 0x41}},
      {"emulation prevention bytes are kept",
       {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 7, 0, 0, 0, 1, 0x41, 5, 6, 7, 8, 9},
       {0, 0, 0, 6, 0x65, 0, 0, 3, 1, 7, 0, 0, 0, 6, 0x41, 5, 6, 7, 8, 9}},
      {"three units",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 4, 5, 6, 7},
       {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 6, 0x68, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer;
    EXPECT_EQ(Convert(c.input, buffer), c.expected) << c.name;
  }
}

TEST(ConvertNalUnitsTest, BufferGrowsOnlyForLargerPackets) {
  std::vector<uint8_t> buffer;
  const Bytes big(1000, 7);
  Convert(big, buffer);
  // The first call sizes the buffer to four times its input, 1000 to 4000. A smaller packet does
  // not shrink it, so the same large packet fits again without reallocating.
  EXPECT_EQ(buffer.size(), 4000u);
  const uint8_t* storage = buffer.data();
  Convert(Bytes{0, 0, 1, 0x65, 1, 2}, buffer);
  Convert(big, buffer);
  EXPECT_EQ(buffer.data(), storage) << "steady state must not reallocate";
}

TEST(ConvertNalUnitsTest, WorstCaseGrowthFitsTheBuffer) {
  // Back-to-back 3-byte start codes before 1-byte units grow the data most.
  Bytes input = {0, 0, 0, 1, 0x65};
  // Each 0,0,1,0x41 takes 4 bytes and becomes a 4-byte length plus the unit, 5 bytes, so 1000 of
  // them add 1000 bytes.
  for (int i = 0; i < 1000; ++i) input.insert(input.end(), {0, 0, 1, 0x41});
  input.insert(input.end(), {9, 9, 9, 9, 9, 9});
  std::vector<uint8_t> buffer;
  const size_t size = ConvertNalUnits(buffer, input.data(), input.size());
  EXPECT_GT(size, input.size());
  EXPECT_LE(size, buffer.size());
}

}  // namespace
}  // namespace capmux
