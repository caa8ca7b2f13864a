/*
 * Reads fields from a byte span, most significant bit first, keeping a position in bits. Any
 * failed read moves that position to the end, so every later read of one or more bits fails too.
 * Each failed read returns 0, so a parser can read many fields and check ok() once.
 */
#include "codecs/bit_reader.h"

#include <limits>

namespace capmux {
namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kMaxBits = 32;
constexpr unsigned kMaxBits64 = 64;
constexpr unsigned kMaxUeLeadingZeros = 31;
constexpr size_t kUvlcMaxLeadingZeros = 32;

}  // namespace

uint32_t BitReader::Bits(unsigned count) {
  if (count > kMaxBits || count > BitsLeft()) {
    Fail();
    return 0;
  }
  uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i, ++position_) {
    // Bit 0 of each byte is its top bit: position 10 reads byte 1 with shift 5.
    const unsigned shift = kBitsPerByte - 1 - position_ % kBitsPerByte;
    value = value << 1 | ((bytes_[position_ / kBitsPerByte] >> shift) & 1);
  }
  return value;
}

uint64_t BitReader::Bits64(unsigned count) {
  if (count > kMaxBits64) {
    Fail();
    return 0;
  }
  // Past 32 bits the upper count - 32 bits are read first: for 40, 8 bits, then 32 bits placed
  // below them.
  const unsigned high = count > kMaxBits ? count - kMaxBits : 0;
  const uint64_t upper = Bits(high);
  return upper << (count - high) | Bits(count - high);
}

void BitReader::Skip(size_t count) {
  if (count > BitsLeft()) {
    Fail();
    return;
  }
  position_ += count;
}

uint32_t BitReader::Ue() {
  unsigned zeros = 0;
  // Counts zeros up to the first 1; the 32nd zero fails the reader, which also ends the loop.
  while (ok_ && !Flag()) {
    if (++zeros > kMaxUeLeadingZeros) Fail();
  }
  if (!ok_) return 0;
  return ExpGolombValue(zeros);
}

int32_t BitReader::Se() {
  const uint32_t code = Ue();
  // Codes 0, 1, 2, 3 and 4 map to 0, 1, -1, 2 and -2.
  return (code & 1) != 0 ? static_cast<int32_t>((code >> 1) + 1) : -static_cast<int32_t>(code >> 1);
}

uint32_t BitReader::Uvlc() {
  size_t zeros = 0;
  while (ok_ && !Flag()) ++zeros;
  if (!ok_) return 0;
  // Unlike Ue, any run of zeros is read; from 32 on no suffix is read and the maximum is returned.
  if (zeros >= kUvlcMaxLeadingZeros) return std::numeric_limits<uint32_t>::max();
  return ExpGolombValue(static_cast<unsigned>(zeros));
}

uint32_t BitReader::ExpGolombValue(unsigned leadingZeros) {
  const uint32_t suffix = Bits(leadingZeros);
  // The value is 2^n - 1 plus the n-bit suffix: bits 00101 have n = 2 and suffix 01, giving 3 + 1
  // = 4.
  return ok_ ? ((uint32_t{1} << leadingZeros) - 1) + suffix : 0;
}

size_t BitReader::BitsLeft() const { return bytes_.size() * kBitsPerByte - position_; }

void BitReader::Fail() {
  ok_ = false;
  // At the end BitsLeft is 0, so every later read of at least one bit fails as well.
  position_ = bytes_.size() * kBitsPerByte;
}

}  // namespace capmux
