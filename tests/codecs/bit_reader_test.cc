// The bit reader HEVC's and AV1's parsers share: its codes' values at their
// limits, and what a read past the end leaves behind.
#include "codecs/bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace capmux {
namespace {

// Bytes of a string of '0' and '1', zeros filling the last byte.
std::vector<uint8_t> Pack(const std::string& bits) {
  // Rounds up to whole bytes, and bit i goes into byte i / 8 with the most significant bit first,
  // so "101" packs to 0xA0.
  std::vector<uint8_t> bytes((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return bytes;
}

std::string Zeros(size_t count) { return std::string(count, '0'); }
std::string Ones(size_t count) { return std::string(count, '1'); }

// Each wrapper fits one reader call to CodeCase's single function-pointer type and widens the
// result to int64_t, so signed, 32-bit and 64-bit results compare the same way.
int64_t ReadUe(BitReader& bits) { return bits.Ue(); }
int64_t ReadSe(BitReader& bits) { return bits.Se(); }
int64_t ReadUvlc(BitReader& bits) { return bits.Uvlc(); }
int64_t Read9(BitReader& bits) { return bits.Bits(9); }
int64_t Read33(BitReader& bits) { return bits.Bits(33); }
int64_t Read48(BitReader& bits) { return static_cast<int64_t>(bits.Bits64(48)); }

constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

struct CodeCase {
  const char* name;
  std::string bits;
  int64_t (*read)(BitReader&);
  int64_t value;
  bool ok;
};

TEST(BitReaderTest, CodesReadTheirValuesAndFailPastTheirLimits) {
  // Ue with 31 zeros, a 1 and 31 ones is 2^31 - 1 + 2^31 - 1 = 2^32 - 2, its largest value, and 32
  // zeros fail. Uvlc instead answers UINT32_MAX for 32 or more zeros. Each failing case expects 0
  // as the value.
  const CodeCase cases[] = {
      {"UeZero", "1", ReadUe, 0, true},
      {"UeOne", "010", ReadUe, 1, true},
      {"UeSix", "00111", ReadUe, 6, true},
      {"UeLargest", Zeros(31) + "1" + Ones(31), ReadUe, kMaxU32 - 1, true},
      {"UeTooManyZeros", Zeros(32) + "1" + Zeros(32), ReadUe, 0, false},
      {"UeCutShort", Zeros(7) + "1", ReadUe, 0, false},
      {"SeZero", "1", ReadSe, 0, true},
      {"SePlusOne", "010", ReadSe, 1, true},
      {"SeMinusOne", "011", ReadSe, -1, true},
      {"SeMinusTwo", "00101", ReadSe, -2, true},
      {"SeMostNegative", Zeros(31) + "1" + Ones(31), ReadSe, -(int64_t{1} << 31) + 1, true},
      {"SeMostPositive", Zeros(31) + "1" + Ones(30) + "0", ReadSe, (int64_t{1} << 31) - 1, true},
      {"UvlcTwo", "011", ReadUvlc, 2, true},
      {"UvlcLargestCoded", Zeros(31) + "1" + Ones(31), ReadUvlc, kMaxU32 - 1, true},
      {"UvlcThirtyTwoZerosIsMax", Zeros(32) + "1", ReadUvlc, kMaxU32, true},
      {"UvlcManyZerosIsMax", Zeros(40) + "1", ReadUvlc, kMaxU32, true},
      {"UvlcCutShort", Zeros(7) + "1", ReadUvlc, 0, false},
      {"UvlcAllZeros", Zeros(16), ReadUvlc, 0, false},
      {"BitsAllOrNone", Ones(8), Read9, 0, false},
      {"BitsWiderThan32", Ones(40), Read33, 0, false},
      {"Bits64", "1" + Zeros(46) + "1", Read48, (int64_t{1} << 47) + 1, true},
  };
  // A fresh reader over freshly packed bytes for each case, so no failure carries into the next
  // one.
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Pack(c.bits);
    BitReader bits(bytes);
    EXPECT_EQ(c.read(bits), c.value);
    EXPECT_EQ(bits.ok(), c.ok);
  }
}

// Twelve of sixteen bits are read, leaving four, so skipping five fails. From then on every read
// gives zero or false and ok() stays false, even though four bits were never read.
TEST(BitReaderTest, AFailureIsStickyAndReadsNothingMore) {
  const std::vector<uint8_t> bytes = {0xFF, 0xFF};
  BitReader bits(bytes);
  EXPECT_EQ(bits.Bits(12), 0xFFFu);
  bits.Skip(5);  // one bit more than is left
  EXPECT_FALSE(bits.ok());
  // The bits the failed skip left unread are not handed out afterwards.
  EXPECT_FALSE(bits.Flag());
  EXPECT_EQ(bits.Ue(), 0u);
  EXPECT_EQ(bits.Uvlc(), 0u);
  EXPECT_FALSE(bits.ok());
}

// An empty span allows zero-bit reads and skips without failing. The first one-bit read is the
// first failure.
TEST(BitReaderTest, EmptyBytesReadZeroBitsOnly) {
  BitReader bits(std::span<const uint8_t>{});
  EXPECT_EQ(bits.Bits(0), 0u);
  bits.Skip(0);
  EXPECT_TRUE(bits.ok());
  EXPECT_FALSE(bits.Flag());
  EXPECT_FALSE(bits.ok());
}

}  // namespace
}  // namespace capmux
