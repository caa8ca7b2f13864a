// The payload arena: buffers carved from shared blocks, a block used again
// once its buffers are freed, buffers that outlive the arena.
#include "support/payload_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace capmux {
namespace {

struct BufferFree {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferFree>;

bool SameBlock(const AVBufferRef* a, const AVBufferRef* b) {
  const auto block = [](const AVBufferRef* buffer) {
    return reinterpret_cast<uintptr_t>(buffer->data) / PayloadArena::kBlockSize;
  };
  return block(a) == block(b);
}

TEST(PayloadArenaTest, BuffersAreCarvedInOrderOnCacheLines) {
  PayloadArena arena;
  std::vector<Buffer> buffers;
  for (const size_t size : {1u, 100u, 4096u, 65u}) {
    buffers.emplace_back(arena.Allocate(size));
    ASSERT_NE(buffers.back(), nullptr);
    EXPECT_EQ(buffers.back()->size, size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers.back()->data) % PayloadArena::kBufferAlignment, 0u);
    std::memset(buffers.back()->data, 0xAB, size);  // all of it is ours (ASan checks the rest)
  }
  for (size_t i = 1; i < buffers.size(); ++i) {
    EXPECT_TRUE(SameBlock(buffers[0].get(), buffers[i].get()));
    EXPECT_GT(buffers[i]->data, buffers[i - 1]->data);
  }
}

TEST(PayloadArenaTest, ABlockIsUsedAgainOnceItsBuffersAreFreed) {
  PayloadArena arena;
  const size_t quarter = PayloadArena::kBlockSize / 4;
  std::vector<Buffer> first;
  for (int i = 0; i < 4; ++i) first.emplace_back(arena.Allocate(quarter));
  Buffer next(arena.Allocate(quarter));  // the first block is full: a second one
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(SameBlock(first[0].get(), next.get()));
  const uint8_t* firstBlock = first[0]->data;

  first.pop_back();
  EXPECT_EQ(arena.freeBlocks(), 0u) << "still in use";
  first.clear();
  EXPECT_EQ(arena.freeBlocks(), 1u) << "drained and retired";
  for (int i = 0; i < 3; ++i) first.emplace_back(arena.Allocate(quarter));  // fills the second block
  Buffer reused(arena.Allocate(quarter));
  EXPECT_EQ(reused->data, firstBlock) << "the drained block, from its start";
}

TEST(PayloadArenaTest, OnlyAFewDrainedBlocksAreKept) {
  PayloadArena arena;
  std::vector<Buffer> buffers;
  for (size_t i = 0; i < PayloadArena::kMaxFreeBlocks + 3; ++i) {
    buffers.emplace_back(arena.Allocate(PayloadArena::kBlockSize));  // a block each
  }
  buffers.clear();
  EXPECT_EQ(arena.freeBlocks(), PayloadArena::kMaxFreeBlocks);
}

TEST(PayloadArenaTest, LargeBuffersAndBuffersThatOutliveTheArena) {
  Buffer large, kept;
  {
    PayloadArena arena;
    large.reset(arena.Allocate(PayloadArena::kBlockSize + 1));  // from the heap
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->size, PayloadArena::kBlockSize + 1);
    kept.reset(arena.Allocate(1000));
    ASSERT_NE(kept, nullptr);
  }
  std::memset(kept->data, 1, 1000);  // its block lives on until it is freed
  std::memset(large->data, 1, large->size);
}

}  // namespace
}  // namespace capmux
