// The payload arena: payloads carved from shared blocks, a block used again
// once its buffers are freed, the pool kept warm ahead of the producers, and
// what happens once the pool is in use to its last block.
#include "support/payload_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/av_packet.h"

namespace capmux {
namespace {

using Buffer = PacketPtr;

constexpr size_t kBlock = PayloadArena::kBlockSize;

// A packet holding `size` bytes of payload from the arena, or null.
Buffer Carve(PayloadArena& arena, size_t size) {
  Buffer packet(av_packet_alloc());
  if (!packet || !arena.Attach(packet.get(), size)) return nullptr;
  packet->size = static_cast<int>(size);
  return packet;
}

bool SameBlock(const AVPacket* a, const AVPacket* b) {
  const auto block = [](const AVPacket* packet) { return reinterpret_cast<uintptr_t>(packet->data) / kBlock; };
  return block(a) == block(b);
}

// A payload per block, each filling its block.
std::vector<Buffer> FillBlocks(PayloadArena& arena, size_t blocks) {
  std::vector<Buffer> buffers;
  for (size_t i = 0; i < blocks; ++i) buffers.push_back(Carve(arena, kBlock));
  return buffers;
}

PayloadArena::BeyondPool Choose(PayloadArena::WhenPoolFull choice) {
  return [choice] { return choice; };
}

TEST(PayloadArenaTest, BuffersAreCarvedInOrderOnCacheLines) {
  PayloadArena arena;
  std::vector<Buffer> buffers;
  for (const size_t size : {1u, 100u, 4096u, 65u}) {
    buffers.push_back(Carve(arena, size));
    ASSERT_NE(buffers.back(), nullptr);
    EXPECT_EQ(buffers.back()->buf, nullptr) << "carved: no allocation of its own";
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
  const size_t quarter = kBlock / 4;
  std::vector<Buffer> first;
  for (int i = 0; i < 4; ++i) first.push_back(Carve(arena, quarter));
  Buffer next = Carve(arena, quarter);  // the first block is full: a second one
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(SameBlock(first[0].get(), next.get()));
  const uint8_t* firstBlock = first[0]->data;

  first.pop_back();
  EXPECT_EQ(arena.counts().inUseBlocks, 2u) << "still in use";
  first.clear();
  EXPECT_EQ(arena.counts().inUseBlocks, 1u) << "drained";
  for (int i = 0; i < 3; ++i) first.push_back(Carve(arena, quarter));  // fills the second block
  Buffer reused = Carve(arena, quarter);
  EXPECT_EQ(reused->data, firstBlock) << "the drained block, from its start";
}

TEST(PayloadArenaTest, TheConsumerTouchesBlocksAheadOfTheProducers) {
  PayloadArena arena;
  arena.KeepWarm();
  EXPECT_EQ(arena.counts().warmedBlocks, 0u) << "nothing asked for yet";
  std::vector<Buffer> buffers = FillBlocks(arena, 1);
  EXPECT_EQ(arena.counts().coldBlocks, 1u) << "the first block";
  // However fast the producers take blocks, they find them touched, and the
  // lead grows with what they hold.
  for (const size_t held : {1u, 3u, 6u}) {
    arena.KeepWarm();
    const size_t warmed = arena.counts().warmedBlocks;
    while (buffers.size() < held + PayloadArena::kWarmSpareBlocks) buffers.push_back(Carve(arena, kBlock));
    EXPECT_EQ(arena.counts().coldBlocks, 1u) << held;
    EXPECT_GE(warmed, buffers.size() - 1) << held;
  }

  PayloadArena behind;  // no KeepWarm: the producer touches its blocks itself
  std::vector<Buffer> cold = FillBlocks(behind, 2);
  EXPECT_EQ(behind.counts().coldBlocks, 2u);
  cold.clear();  // the first block drains; the second is still being carved
  behind.KeepWarm();
  EXPECT_EQ(behind.counts().warmedBlocks, PayloadArena::kWarmSpareBlocks - 1) << "the drained one is a spare";
}

// A live host: beyond the pool, blocks of their own that go back to the
// system once drained, up to a limit; then payloads are refused, never
// waited for.
TEST(PayloadArenaTest, ALiveHostOverflowsTheFullPoolUpToALimit) {
  constexpr size_t kPoolBlocks = 4, kOverflowBlocks = 3;
  PayloadArena arena(Choose(PayloadArena::WhenPoolFull::kOverflow), kPoolBlocks * kBlock, kOverflowBlocks * kBlock);
  std::vector<Buffer> buffers = FillBlocks(arena, kPoolBlocks + kOverflowBlocks);
  for (const Buffer& buffer : buffers) ASSERT_NE(buffer, nullptr);
  std::memset(buffers.back()->data, 1, kBlock);
  PayloadArena::Counts counts = arena.counts();
  EXPECT_EQ(counts.inUseBlocks, kPoolBlocks);
  EXPECT_EQ(counts.overflowBlocks, kOverflowBlocks);

  EXPECT_EQ(Carve(arena, kBlock), nullptr) << "beyond the limit";
  EXPECT_EQ(Carve(arena, 100), nullptr);
  EXPECT_EQ(arena.counts().refused, 2u);
  EXPECT_EQ(arena.counts().waits, 0u);

  buffers.clear();
  counts = arena.counts();
  EXPECT_EQ(counts.overflowBlocks, 0u);
  EXPECT_EQ(counts.overflowPeak, kOverflowBlocks);
  EXPECT_EQ(counts.inUseBlocks, 0u);
  buffers = FillBlocks(arena, kPoolBlocks);
  EXPECT_EQ(arena.counts().overflowBlocks, 0u) << "the drained pool is used first";
}

// A host ahead of real time waits for the writer to drain a block (or to
// touch one), and then takes that block: the backlog stays within the pool.
TEST(PayloadArenaTest, AHostAheadOfRealTimeWaitsForADrainedBlock) {
  constexpr size_t kPoolBlocks = 2;
  PayloadArena arena(Choose(PayloadArena::WhenPoolFull::kWait), kPoolBlocks * kBlock, 0);
  arena.Prime();  // as the consumer does: a host ahead of real time never touches a block itself
  std::vector<Buffer> buffers = FillBlocks(arena, kPoolBlocks);
  EXPECT_EQ(arena.counts().coldBlocks, 0u);
  const uint8_t* oldest = buffers.front()->data;
  std::thread writer([&] {
    // Drains the oldest block once the producer had to wait for it.
    while (arena.counts().waits == 0) std::this_thread::yield();
    buffers.front().reset();
  });
  Buffer next = Carve(arena, kBlock);
  writer.join();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->data, oldest);
  const PayloadArena::Counts counts = arena.counts();
  EXPECT_EQ(counts.waits, 1u);
  EXPECT_EQ(counts.overflowPeak, 0u);
  EXPECT_EQ(counts.refused, 0u);
}

// A payload larger than a block (a 4K screen's intra frame) is a block of
// its own beyond the pool, and counts as many blocks as its size takes
// against the limit: a live host sending 3 MB frames to a stalled disk is
// refused at the bound like any other, never driven out of memory.
TEST(PayloadArenaTest, LargePayloadsCountAgainstTheLimit) {
  constexpr size_t kOverflowBlocks = 5;
  PayloadArena arena(Choose(PayloadArena::WhenPoolFull::kOverflow), 2 * kBlock, kOverflowBlocks * kBlock);
  std::vector<Buffer> large;
  for (int i = 0; i < 2; ++i) {
    large.push_back(Carve(arena, kBlock + kBlock / 2));  // two blocks' worth each
    ASSERT_NE(large.back(), nullptr);
    EXPECT_EQ(large.back()->buf, nullptr) << "the arena's, counted";
    std::memset(large.back()->data, 1, kBlock + kBlock / 2);
  }
  EXPECT_EQ(arena.counts().overflowBlocks, 4u);
  EXPECT_EQ(Carve(arena, kBlock + kBlock / 2), nullptr) << "six blocks' worth would pass the limit of five";
  EXPECT_EQ(arena.counts().refused, 1u);
  ASSERT_NE(Carve(arena, 1000), nullptr) << "the pool still carves";
  large.pop_back();
  EXPECT_EQ(arena.counts().overflowBlocks, 2u) << "given back with its packet";
  EXPECT_NE(Carve(arena, kBlock + kBlock / 2), nullptr);
  large.clear();
  EXPECT_EQ(arena.counts().overflowPeak, 4u);
}

TEST(PayloadArenaTest, BuffersOutliveTheArena) {
  Buffer large, kept;
  {
    PayloadArena arena;
    large = Carve(arena, kBlock + 1);
    ASSERT_NE(large, nullptr);
    kept = Carve(arena, 1000);
    ASSERT_NE(kept, nullptr);
  }
  std::memset(kept->data, 1, 1000);  // its block lives on until it is freed
  std::memset(large->data, 1, kBlock + 1);
}

}  // namespace
}  // namespace capmux
