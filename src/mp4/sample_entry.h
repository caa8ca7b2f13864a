// SampleEntry: the native muxer's record of one sample. The same 40 bytes,
// as they lie in memory (little-endian, no padding), are the payload of a
// recovery dump record, so this layout is also a file format.
#ifndef CAPMUX_MP4_SAMPLE_ENTRY_H_
#define CAPMUX_MP4_SAMPLE_ENTRY_H_

#include <bit>
#include <cstddef>
#include <cstdint>

namespace capmux {

constexpr uint32_t kSampleFlagSync = 1;
// The host hid the sample (kCapturePacketHidden): decoded, not presented.
// Readers of a dump that know only kSampleFlagSync ignore it.
constexpr uint32_t kSampleFlagHidden = 2;

struct SampleEntry {
  uint64_t pos = 0;             // file offset of the sample's first byte
  int64_t dts = 0;              // track units, counted from the track's first dts
  uint32_t size = 0;            // bytes as stored (after NAL conversion)
  uint32_t samplesInChunk = 1;  // on a chunk's first entry: the samples of the chunk
  uint32_t chunkNumber = 0;     // on a chunk's first entry: its 1-based number; else 0
  uint32_t entries = 1;         // samples this entry stands for
  int32_t cts = 0;              // composition offset: pts - dts
  uint32_t flags = 0;           // kSampleFlagSync, kSampleFlagHidden
};
static_assert(std::endian::native == std::endian::little, "dump records are stored as in memory");
static_assert(sizeof(SampleEntry) == 40);
static_assert(offsetof(SampleEntry, pos) == 0);
static_assert(offsetof(SampleEntry, dts) == 8);
static_assert(offsetof(SampleEntry, size) == 16);
static_assert(offsetof(SampleEntry, samplesInChunk) == 20);
static_assert(offsetof(SampleEntry, chunkNumber) == 24);
static_assert(offsetof(SampleEntry, entries) == 28);
static_assert(offsetof(SampleEntry, cts) == 32);
static_assert(offsetof(SampleEntry, flags) == 36);

}  // namespace capmux

#endif  // CAPMUX_MP4_SAMPLE_ENTRY_H_
