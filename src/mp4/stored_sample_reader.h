// Reads the bytes of stored samples from a recording's output, for the
// repair's checks, through one window of bounded size: the checks ask for a
// few bytes here and there, mostly further on in the file, so one read of
// the window serves the asks of many small samples, and a large sample is
// never read whole. Nothing is read beyond what the checks ask and the
// window's read ahead: samples smaller than the window (most of a screen
// recording's) are read about whole, larger ones only where their units
// begin and end, and memory stays bounded at any length.
#ifndef CAPMUX_MP4_STORED_SAMPLE_READER_H_
#define CAPMUX_MP4_STORED_SAMPLE_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/stored_sample_check.h"
#include "platform/file.h"

namespace capmux {

class StoredSampleReader final : public SampleBytes {
 public:
  static constexpr size_t kWindowSize = 64 * 1024;

  // Reads file, which must outlive the reader. Its position is the reader's.
  explicit StoredSampleReader(platform::File& file);
  StoredSampleReader(const StoredSampleReader&) = delete;
  StoredSampleReader& operator=(const StoredSampleReader&) = delete;

  // Reads from here on are of the sample whose first byte lies at pos.
  StoredSampleReader& Sample(uint64_t pos) {
    sample_ = pos;
    return *this;
  }

  bool Read(uint64_t offset, uint8_t* into, size_t size) override;

 private:
  // Up to size bytes at the file's offset into into: how many, fewer at
  // the end of the file, 0 when it cannot be read there.
  size_t ReadFileAt(uint64_t offset, uint8_t* into, size_t size);

  platform::File& file_;
  std::vector<uint8_t> window_;
  uint64_t windowAt_ = 0;  // the file offset of the window's first byte
  size_t windowBytes_ = 0;
  uint64_t sample_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_MP4_STORED_SAMPLE_READER_H_
