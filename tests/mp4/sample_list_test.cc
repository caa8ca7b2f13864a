#include "mp4/sample_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace capmux {
namespace {

// A record whose every kept field tells its index.
SampleEntry Entry(size_t i) {
  SampleEntry e;
  e.pos = i;
  e.dts = static_cast<int64_t>(i) * 10;
  e.size = static_cast<uint32_t>(i * 3);
  e.cts = -static_cast<int32_t>(i);
  e.flags = i % 2;
  return e;
}

void ExpectEntry(const SampleEntry& e, size_t i) {
  const SampleEntry expected = Entry(i);
  EXPECT_EQ(e.pos, expected.pos) << i;
  EXPECT_EQ(e.dts, expected.dts) << i;
  EXPECT_EQ(e.size, expected.size) << i;
  EXPECT_EQ(e.cts, expected.cts) << i;
  EXPECT_EQ(e.flags, expected.flags) << i;
}

// Sizes around the block boundaries, where indexing, iteration and the
// block walk change block; without a reservation, with one too small to
// map, with one the list outgrows (its later blocks come from the heap), and
// with one that holds everything.
TEST(SampleListTest, IndexingIterationAndBlocksAgree) {
  constexpr size_t kBlock = SampleList::kBlockEntries;
  constexpr size_t kMapped = SampleList::kMinReserve;
  for (const size_t reserve : {size_t{0}, kBlock + 1, kMapped, 2 * kMapped})
  for (const size_t count :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7, kMapped, kMapped + kBlock + 1}) {
    SCOPED_TRACE(testing::Message() << "reserve " << reserve << ", count " << count);
    SampleList list;
    list.Reserve(reserve);
    for (size_t i = 0; i < count; ++i) list.push_back(Entry(i));
    ASSERT_EQ(list.size(), count);
    EXPECT_EQ(list.empty(), count == 0);

    size_t walked = 0;
    for (const SampleEntry& e : list) ExpectEntry(e, walked++);
    EXPECT_EQ(walked, count);

    size_t inBlocks = 0;
    const SampleList::Block* first = nullptr;
    list.ForEachBlock([&](const SampleList::Block& block, size_t entries) {
      if (first == nullptr) first = &block;
      for (size_t i = 0; i < entries; ++i, ++inBlocks) {
        ASSERT_EQ(block.pos[i], inBlocks);
        ASSERT_EQ(block.size[i], inBlocks * 3);
      }
    });
    EXPECT_EQ(inBlocks, count);
    if (reserve >= kMapped && count > 0) {
      // The first block is the mapping's start, aligned for a huge page.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % platform::MappedMemory::kAlignment, 0u);
    }
    if (count > 0) {
      ExpectEntry(list.front(), 0);
      ExpectEntry(list.back(), count - 1);
      ExpectEntry(list[count / 2], count / 2);
    }
  }
}

// A cut list takes new entries after its kept ones, whether its blocks were
// reserved or came from the heap; what a record carries beyond the kept
// fields reads back as every recorded sample has it.
TEST(SampleListTest, TruncateThenGrowAgain) {
  for (const size_t reserve : {size_t{0}, SampleList::kMinReserve}) {
    SCOPED_TRACE(reserve);
    SampleList list;
    list.Reserve(reserve);
    const size_t count = SampleList::kMinReserve + 3 * SampleList::kBlockEntries;
    for (size_t i = 0; i < count; ++i) list.push_back(Entry(i));
    const size_t kept = SampleList::kBlockEntries + 5;
    list.Truncate(kept);
    ASSERT_EQ(list.size(), kept);
    for (size_t i = kept; i < count; ++i) list.push_back(Entry(i));
    ASSERT_EQ(list.size(), count);
    size_t walked = 0;
    for (const SampleEntry& e : list) ExpectEntry(e, walked++);

    SampleEntry odd = Entry(0);
    odd.chunkNumber = 7;
    odd.samplesInChunk = 9;
    odd.entries = 3;
    list.push_back(odd);
    const SampleEntry back = list.back();
    EXPECT_EQ(back.chunkNumber, SampleEntry{}.chunkNumber);
    EXPECT_EQ(back.samplesInChunk, SampleEntry{}.samplesInChunk);
    EXPECT_EQ(back.entries, SampleEntry{}.entries);
  }
}

}  // namespace
}  // namespace capmux
