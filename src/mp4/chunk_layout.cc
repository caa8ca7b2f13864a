/*
 * Builds a track's chunk list in memory by the rule ForEachChunk applies: a sample joins the last
 * chunk when it starts where that chunk's bytes end and the total stays below kMaxChunkBytes.
 */
#include "mp4/chunk_layout.h"

namespace capmux {

ChunkLayout LayOutChunks(const Mp4Track& track) {
  ChunkLayout layout;
  uint64_t chunkBytes = 0;
  for (const SampleEntry& e : track.samples()) {
    ChunkLayout::Chunk* chunk = layout.chunks.empty() ? nullptr : &layout.chunks.back();
    if (chunk != nullptr && chunk->offset + chunkBytes == e.pos && chunkBytes + e.size < kMaxChunkBytes) {
      chunkBytes += e.size;
      chunk->samples += track.SamplesIn(e);
    } else {
      layout.chunks.push_back({e.pos, track.SamplesIn(e)});
      // chunkBytes restarts with the new chunk's first sample.
      chunkBytes = e.size;
    }
  }
  return layout;
}

}  // namespace capmux
