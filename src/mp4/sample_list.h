// SampleList: a track's sample records in write order, kept by field. The
// records go into blocks of 1,024 that hold each field as an array of its
// own (28 KiB a block), so a long recording costs one allocation per
// thousand samples, and each table the movie box writes at Close walks only
// the fields it needs: the sizes for the sample sizes, the offsets and sizes
// for the chunks, the time stamps for the times. By Close a long
// recording's records have gone cold in memory; whole 40-byte records would
// be read from memory once per table.
//
// The fields of a SampleEntry this muxer never sets (samplesInChunk,
// chunkNumber, entries) are not kept: an entry read back has their defaults,
// as every record it writes. Entries are read by value.
//
// A list that knows its size in advance (the repair counts the dump's
// records) can reserve one mapping for it: its blocks are then carved from
// huge pages instead of faulted in 4 KiB at a time. A recording does not
// reserve, so its memory grows with its samples only.
//
// Threads: none of its own; owned by the track, see Mp4Track.
#ifndef CAPMUX_MP4_SAMPLE_LIST_H_
#define CAPMUX_MP4_SAMPLE_LIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "mp4/sample_entry.h"
#include "platform/mapped_memory.h"

namespace capmux {

class SampleList {
 public:
  static constexpr size_t kBlockShift = 10;
  static constexpr size_t kBlockEntries = size_t{1} << kBlockShift;

  // A block's entries, field by field.
  struct Block {
    uint64_t pos[kBlockEntries];
    int64_t dts[kBlockEntries];
    uint32_t size[kBlockEntries];
    int32_t cts[kBlockEntries];
    uint32_t flags[kBlockEntries];
  };
  static_assert(sizeof(Block) == 28 * kBlockEntries, "no padding between the fields");

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SampleEntry;
    using difference_type = std::ptrdiff_t;
    using reference = SampleEntry;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const SampleList* list, size_t index) : list_(list), index_(index) {}

    SampleEntry operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const SampleList* list_ = nullptr;
    size_t index_ = 0;
  };

  void push_back(const SampleEntry& e) {
    if ((size_ & kBlockMask) == 0) AddBlock();
    Block& block = *blocks_[size_ >> kBlockShift];
    const size_t i = size_ & kBlockMask;
    block.pos[i] = e.pos;
    block.dts[i] = e.dts;
    block.size[i] = e.size;
    block.cts[i] = e.cts;
    block.flags[i] = e.flags;
    ++size_;
  }

  // Fewer entries than fill one huge page are left to the heap: a mapping
  // would commit (and clear) a whole 2 MiB for them.
  static constexpr size_t kMinReserve = platform::MappedMemory::kAlignment / sizeof(Block) * kBlockEntries;

  // Reserves room for `capacity` entries in one mapping; only on an empty
  // list, and only a hint: for a small capacity, when the system refuses, or
  // beyond the capacity, blocks come from the heap as usual.
  void Reserve(size_t capacity) {
    if (size_ != 0 || !reserved_.empty() || capacity < kMinReserve || capacity > kMaxReserve) return;
    const size_t blocks = (capacity + kBlockMask) >> kBlockShift;
    reserved_ = platform::MappedMemory::Allocate(blocks * sizeof(Block));
    reservedBlocks_ = reserved_.empty() ? 0 : blocks;
  }

  // Keeps the first count entries.
  void Truncate(size_t count) {
    if (count >= size_) return;
    size_ = count;
    const size_t blocks = (count + kBlockMask) >> kBlockShift;
    while (blocks_.size() > blocks) {
      if (blocks_.size() > reservedBlocks_) heapBlocks_.pop_back();
      blocks_.pop_back();
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  SampleEntry operator[](size_t index) const {
    const Block& block = *blocks_[index >> kBlockShift];
    const size_t i = index & kBlockMask;
    SampleEntry e;
    e.pos = block.pos[i];
    e.dts = block.dts[i];
    e.size = block.size[i];
    e.cts = block.cts[i];
    e.flags = block.flags[i];
    return e;
  }
  SampleEntry front() const { return (*this)[0]; }
  SampleEntry back() const { return (*this)[size_ - 1]; }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Calls fn(block, count) for the blocks in order, of which the first count
  // entries are in the list: the tables' walks, a field at a time.
  template <typename Fn>
  void ForEachBlock(Fn&& fn) const {
    for (size_t start = 0; start < size_; start += kBlockEntries) {
      fn(*blocks_[start >> kBlockShift], std::min(kBlockEntries, size_ - start));
    }
  }

 private:
  static constexpr size_t kBlockMask = kBlockEntries - 1;
  static constexpr size_t kMaxReserve = (size_t{1} << 40) / sizeof(Block) * kBlockEntries;

  void AddBlock() {
    const size_t block = blocks_.size();
    if (block < reservedBlocks_) {
      blocks_.push_back(static_cast<Block*>(reserved_.data()) + block);
      return;
    }
    heapBlocks_.push_back(std::make_unique_for_overwrite<Block>());
    blocks_.push_back(heapBlocks_.back().get());
  }

  std::vector<Block*> blocks_;  // into reserved_ first, then heapBlocks_
  std::vector<std::unique_ptr<Block>> heapBlocks_;
  platform::MappedMemory reserved_;
  size_t reservedBlocks_ = 0;
  size_t size_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_MP4_SAMPLE_LIST_H_
