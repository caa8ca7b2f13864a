// SampleList: a track's sample records in write order. Records go into
// fixed blocks of 1,024 (40 KiB), so a long recording costs one allocation
// per thousand samples rather than one per dozen, an entry never moves once
// added (the box writer keeps pointers to chunk heads), and indexing is a
// shift and a mask. The movie box walks the list several times, once per
// table, so iteration stays a pointer increment within a block.
//
// A list that knows its size in advance (the repair counts the dump's
// records) can reserve one mapping for it: its blocks are then carved from
// huge pages instead of faulted in 4 KiB at a time. A recording does not
// reserve, so its memory grows with its samples only.
//
// Threads: none of its own; owned by the track, see Mp4Track.
#ifndef CAPMUX_MP4_SAMPLE_LIST_H_
#define CAPMUX_MP4_SAMPLE_LIST_H_

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "mp4/sample_entry.h"
#include "platform/mapped_memory.h"

namespace capmux {

class SampleList {
 public:
  static constexpr size_t kBlockShift = 10;
  static constexpr size_t kBlockEntries = size_t{1} << kBlockShift;

  template <bool kConst>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SampleEntry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const SampleEntry&, SampleEntry&>;
    using pointer = std::conditional_t<kConst, const SampleEntry*, SampleEntry*>;
    using List = std::conditional_t<kConst, const SampleList, SampleList>;

    Iterator() = default;
    Iterator(List* list, size_t index) : list_(list), index_(index) {
      if (index_ < list_->size_) at_ = &(*list_)[index_];
    }

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iterator& operator++() {
      ++index_;
      if ((index_ & kBlockMask) != 0) {
        ++at_;
      } else {
        at_ = index_ < list_->size_ ? list_->blocks_[index_ >> kBlockShift] : nullptr;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    List* list_ = nullptr;
    size_t index_ = 0;
    pointer at_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  void push_back(const SampleEntry& entry) {
    if ((size_ & kBlockMask) == 0) AddBlock();
    (*this)[size_++] = entry;
  }

  // Fewer entries than fill one huge page are left to the heap: a mapping
  // would commit (and clear) a whole 2 MiB for them.
  static constexpr size_t kMinReserve =
      platform::MappedMemory::kAlignment / (kBlockEntries * sizeof(SampleEntry)) * kBlockEntries;

  // Reserves room for `capacity` entries in one mapping; only on an empty
  // list, and only a hint: for a small capacity, when the system refuses, or
  // beyond the capacity, blocks come from the heap as usual.
  void Reserve(size_t capacity) {
    if (size_ != 0 || !reserved_.empty() || capacity < kMinReserve || capacity > kMaxReserve) return;
    const size_t blocks = (capacity + kBlockMask) >> kBlockShift;
    reserved_ = platform::MappedMemory::Allocate(blocks * kBlockEntries * sizeof(SampleEntry));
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

  SampleEntry& operator[](size_t i) { return blocks_[i >> kBlockShift][i & kBlockMask]; }
  const SampleEntry& operator[](size_t i) const { return blocks_[i >> kBlockShift][i & kBlockMask]; }
  SampleEntry& front() { return (*this)[0]; }
  const SampleEntry& front() const { return (*this)[0]; }
  SampleEntry& back() { return (*this)[size_ - 1]; }
  const SampleEntry& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  static constexpr size_t kBlockMask = kBlockEntries - 1;
  static constexpr size_t kMaxReserve = (size_t{1} << 40) / sizeof(SampleEntry);

  void AddBlock() {
    const size_t block = blocks_.size();
    if (block < reservedBlocks_) {
      blocks_.push_back(static_cast<SampleEntry*>(reserved_.data()) + block * kBlockEntries);
      return;
    }
    heapBlocks_.push_back(std::make_unique_for_overwrite<SampleEntry[]>(kBlockEntries));
    blocks_.push_back(heapBlocks_.back().get());
  }

  std::vector<SampleEntry*> blocks_;  // into reserved_ first, then heapBlocks_
  std::vector<std::unique_ptr<SampleEntry[]>> heapBlocks_;
  platform::MappedMemory reserved_;
  size_t reservedBlocks_ = 0;
  size_t size_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_MP4_SAMPLE_LIST_H_
