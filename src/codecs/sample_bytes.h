// SampleBytes: where a repair's checks read a stored sample's bytes, a few
// at a time: from the output file through a window (StoredSampleReader), or
// from memory.
#ifndef CAPMUX_CODECS_SAMPLE_BYTES_H_
#define CAPMUX_CODECS_SAMPLE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace capmux {

// Where a check reads the sample it looks at.
class SampleBytes {
 public:
  // size bytes from offset (counted from the sample's first byte) into into;
  // false when they cannot all be read.
  virtual bool Read(uint64_t offset, uint8_t* into, size_t size) = 0;

 protected:
  ~SampleBytes() = default;
};

// A sample held in memory.
class SampleBytesInMemory final : public SampleBytes {
 public:
  SampleBytesInMemory(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(uint64_t offset, uint8_t* into, size_t size) override {
    if (offset > size_ || size > size_ - offset) return false;
    if (size > 0) std::memcpy(into, data_ + offset, size);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace capmux

#endif  // CAPMUX_CODECS_SAMPLE_BYTES_H_
