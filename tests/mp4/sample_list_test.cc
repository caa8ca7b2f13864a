#include "mp4/sample_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace capmux {
namespace {

// Sizes around the block boundaries, where indexing and iteration change
// block; without a reservation, with one too small to map, with one the list
// outgrows (its later blocks come from the heap), and with one that holds
// everything.
TEST(SampleListTest, IndexingAndIterationAgreeAcrossBlocks) {
  constexpr size_t kBlock = SampleList::kBlockEntries;
  constexpr size_t kMapped = SampleList::kMinReserve;
  for (const size_t reserve : {size_t{0}, kBlock + 1, kMapped, 2 * kMapped})
  for (const size_t count :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7, kMapped, kMapped + kBlock + 1}) {
    SCOPED_TRACE(reserve);
    SampleList list;
    list.Reserve(reserve);
    for (size_t i = 0; i < count; ++i) {
      SampleEntry e;
      e.pos = i;
      e.dts = static_cast<int64_t>(i) * 10;
      list.push_back(e);
    }
    ASSERT_EQ(list.size(), count);
    if (reserve >= kMapped && count > 0) {
      // The first block is the mapping's start, aligned for a huge page.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(&list[0]) % platform::MappedMemory::kAlignment, 0u);
    }
    EXPECT_EQ(list.empty(), count == 0);
    size_t walked = 0;
    for (const SampleEntry& e : list) {
      ASSERT_EQ(e.pos, walked) << count;
      ASSERT_EQ(&e, &list[walked]) << count;
      ++walked;
    }
    EXPECT_EQ(walked, count);
    if (count > 0) {
      EXPECT_EQ(list.front().pos, 0u);
      EXPECT_EQ(list.back().pos, count - 1);
      EXPECT_EQ(list[count - 1].dts, static_cast<int64_t>(count - 1) * 10);
    }
  }
}

TEST(SampleListTest, EntriesNeverMoveAndStayWritable) {
  SampleList list;
  list.push_back(SampleEntry{});
  SampleEntry* first = &list.front();
  for (size_t i = 1; i < 5 * SampleList::kBlockEntries; ++i) list.push_back(SampleEntry{});
  EXPECT_EQ(first, &list.front());

  // Written through the iterator, as the chunk builder does.
  uint32_t number = 0;
  for (SampleEntry& e : list) e.chunkNumber = ++number;
  EXPECT_EQ(list[SampleList::kBlockEntries].chunkNumber, SampleList::kBlockEntries + 1);
  const std::vector<SampleEntry> copy(list.begin(), list.end());
  EXPECT_EQ(copy.back().chunkNumber, number);
}

}  // namespace
}  // namespace capmux
