// The checksum a dump record carries of its sample: the sample's bytes as
// stored, then the record's own fields (stream, position, size, dts,
// composition offset, flags), in the record's chunkNumber word, which no
// reader of a dump uses, and marked by kSampleFlagChecksum. A record may
// reach the disk before its sample's bytes, or be torn, or describe the
// bytes of an earlier file in a reused block: the repair takes it only when
// the bytes in the file give the same checksum.
//
// xxHash's XXH3 (its low 32 bits): a well-kept library, and at tens of GB/s
// far below the cost of writing the bytes.
#ifndef CAPMUX_MP4MUX_RECORD_CHECKSUM_H_
#define CAPMUX_MP4MUX_RECORD_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "codecs/sample_bytes.h"
#include "mp4/sample_entry.h"

namespace capmux {

// In a dump record's flags: chunkNumber holds the checksum. Never set in a
// track's own entries.
constexpr uint32_t kSampleFlagChecksum = 4;

class SampleChecksum {
 public:
  SampleChecksum();
  SampleChecksum(const SampleChecksum&) = delete;
  SampleChecksum& operator=(const SampleChecksum&) = delete;

  // Adds the next bytes of the sample under way.
  void Add(const uint8_t* data, size_t size);
  // The record of the sample under way, for the dump: entry with the flag
  // and the checksum of the bytes added and its fields. Starts the next
  // sample.
  SampleEntry Stamp(uint32_t streamId, SampleEntry entry);

 private:
  static constexpr size_t kStateSize = 640;
  alignas(64) unsigned char state_[kStateSize];
};

// Benchmark seam: with false, records go without checksums (and say so),
// which is what the benchmark measures them against. Never used otherwise.
void SetRecordChecksumsForBenchmark(bool on);

// Whether the stored bytes of a stamped record's sample give its checksum.
bool StoredBytesMatchChecksum(SampleBytes& bytes, uint32_t streamId, const SampleEntry& record);

// The same checksum over pieces of bytes one after another, for what else
// the dump holds (a configuration record).
struct ChecksumPiece {
  const void* data;
  size_t size;
};
uint32_t ChecksumOfPieces(std::initializer_list<ChecksumPiece> pieces);

// The entry a stamped record stands for in its track, as the recording kept it.
inline SampleEntry WithoutChecksum(SampleEntry record) {
  record.flags &= ~kSampleFlagChecksum;
  record.chunkNumber = 0;
  return record;
}

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_RECORD_CHECKSUM_H_
