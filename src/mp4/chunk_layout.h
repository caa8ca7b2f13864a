// How a track's samples group into chunks: samples that lie back to back in
// the file form one, below 1 MiB. The sample-to-chunk and chunk-offset tables
// walk the chunks as they write; the layout is never stored, so a long
// recording's Close allocates nothing for it.
#ifndef CAPMUX_MP4_CHUNK_LAYOUT_H_
#define CAPMUX_MP4_CHUNK_LAYOUT_H_

#include <cstdint>

#include "mp4/mp4_track.h"

namespace capmux {

constexpr uint64_t kMaxChunkBytes = 0x100000;

// Calls onChunk(offset, samples) for each chunk of the track in file order:
// the file offset of its first sample and its table samples (an
// uncompressed audio sample counts its frames).
template <typename OnChunk>
void ForEachChunk(const Mp4Track& track, OnChunk&& onChunk) {
  const uint32_t frameSize = track.PcmFrameSize();
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint32_t samples = 0;  // 0: no chunk begun yet
  track.samples().ForEachBlock([&](const SampleList::Block& block, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const uint64_t pos = block.pos[i];
      const uint32_t size = block.size[i];
      if (samples != 0 && offset + bytes == pos && bytes + size < kMaxChunkBytes) {
        bytes += size;
        samples += TableSamplesIn(size, frameSize);
        continue;
      }
      if (samples != 0) onChunk(offset, samples);
      offset = pos;
      bytes = size;
      samples = TableSamplesIn(size, frameSize);
    }
  });
  if (samples != 0) onChunk(offset, samples);
}

}  // namespace capmux

#endif  // CAPMUX_MP4_CHUNK_LAYOUT_H_
