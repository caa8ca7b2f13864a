// How a track's samples group into chunks: samples that lie back to back in
// the file form one, below 1 MiB. The sample-to-chunk and chunk-offset tables
// are written from this layout; the track itself is not changed.
#ifndef CAPMUX_MP4_CHUNK_LAYOUT_H_
#define CAPMUX_MP4_CHUNK_LAYOUT_H_

#include <cstdint>
#include <vector>

#include "mp4/mp4_track.h"

namespace capmux {

constexpr uint64_t kMaxChunkBytes = 0x100000;

struct ChunkLayout {
  struct Chunk {
    uint64_t offset;   // of its first sample in the file
    uint32_t samples;  // table samples (an uncompressed audio sample counts its frames)
  };
  std::vector<Chunk> chunks;
};

ChunkLayout LayOutChunks(const Mp4Track& track);

}  // namespace capmux

#endif  // CAPMUX_MP4_CHUNK_LAYOUT_H_
