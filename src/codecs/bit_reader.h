// The bit reader codec headers are parsed with: fixed-width fields most
// significant bit first, HEVC's exp-Golomb codes and AV1's uvlc(). Reading
// past the end gives 0 and fails the reader for good, so a parser reads a
// run of fields and checks ok() once; nothing past the bytes is touched.
#ifndef CAPMUX_CODECS_BIT_READER_H_
#define CAPMUX_CODECS_BIT_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace capmux {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // u(n) and f(n): count bits, at most 32, all or none of them.
  uint32_t Bits(unsigned count);
  // As Bits, for fields up to 64 bits wide.
  uint64_t Bits64(unsigned count);
  bool Flag() { return Bits(1) != 0; }
  void Skip(size_t count);

  // ue(v) and se(v), up to 31 leading zeros: every field read with them
  // fits 32 bits, so more fail the reader.
  uint32_t Ue();
  int32_t Se();
  // uvlc(): 32 leading zeros or more read as 2^32 - 1, with no bits after.
  uint32_t Uvlc();

  bool ok() const { return ok_; }

 private:
  size_t BitsLeft() const;
  // The value of a code after its leading zeros and their one: 0 when its
  // bits run past the end.
  uint32_t ExpGolombValue(unsigned leadingZeros);
  void Fail();

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;  // in bits
  bool ok_ = true;
};

}  // namespace capmux

#endif  // CAPMUX_CODECS_BIT_READER_H_
