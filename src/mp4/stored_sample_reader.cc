/*
 * Reads bytes at an offset within the current sample, so relative to sample_. Asks larger than the
 * 64 KiB window go straight to the file; smaller ones are copied from the window, which is
 * refilled starting at the asked position whenever the ask does not lie wholly inside it.
 */
#include "mp4/stored_sample_reader.h"

#include <cstring>

namespace capmux {

StoredSampleReader::StoredSampleReader(platform::File& file) : file_(file) {}

size_t StoredSampleReader::ReadFileAt(uint64_t offset, uint8_t* into, size_t size) {
  // Seek takes a signed offset, so a larger one reads nothing.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  const auto at = static_cast<int64_t>(offset);
  if (file_.Seek(at, platform::SeekOrigin::kBegin) != at) return 0;
  size_t done = 0;
  while (done < size) {
    const int64_t got = file_.Read(into + done, size - done);
    // End of file or an error ends the read with the bytes so far.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

bool StoredSampleReader::Read(uint64_t offset, uint8_t* into, size_t size) {
  if (size == 0) return true;
  // Refuses asks whose last byte would lie past 64 bits.
  if (offset > UINT64_MAX - sample_ || size > UINT64_MAX - (sample_ + offset)) return false;
  const uint64_t at = sample_ + offset;
  if (size > kWindowSize) return ReadFileAt(at, into, size) == size;
  // With the window at 1000 holding 500 bytes, an ask of 100 at 1450 is outside it, since 100 is
  // more than the 50 left.
  const bool inWindow = at >= windowAt_ && at - windowAt_ <= windowBytes_ && size <= windowBytes_ - (at - windowAt_);
  if (!inWindow) {
    // The window moves to the bytes asked for; what follows them comes along.
    if (window_.empty()) window_.resize(kWindowSize);
    windowAt_ = at;
    windowBytes_ = ReadFileAt(at, window_.data(), window_.size());
    // Near the end of the file the refilled window can be short.
    if (size > windowBytes_) return false;
  }
  std::memcpy(into, window_.data() + (at - windowAt_), size);
  return true;
}

}  // namespace capmux
