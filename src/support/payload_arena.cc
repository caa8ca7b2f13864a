#include "support/payload_arena.h"

#include <atomic>
#include <climits>
#include <vector>

#include "support/single_lock.h"

namespace capmux {

// Shared by the arena and every block, so that a block freed after the arena
// still finds where to go.
struct PayloadArena::FreeBlocks {
  platform::CriticalSection lock;
  std::vector<platform::MappedMemory> blocks CAPMUX_GUARDED_BY(lock);
};

// Counted by hand, as FFmpeg's free callback gets one pointer: one share for
// the arena while the block is its current one, one for each buffer.
struct PayloadArena::Block {
  platform::MappedMemory memory;
  std::shared_ptr<FreeBlocks> free;
  std::atomic<size_t> shares{1};
};

PayloadArena::PayloadArena() : free_(std::make_shared<FreeBlocks>()) {}

PayloadArena::~PayloadArena() {
  CSingleLock lock(&lock_);
  if (current_ != nullptr) Release(current_);
}

void PayloadArena::Release(Block* block) {
  if (block->shares.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::unique_ptr<Block> last(block);  // the last share owns it now
  FreeBlocks& free = *last->free;
  CSingleLock lock(&free.lock);
  if (free.blocks.size() < kMaxFreeBlocks) free.blocks.push_back(std::move(last->memory));
}

void PayloadArena::FreeCarved(void* block, uint8_t*) { Release(static_cast<Block*>(block)); }

PayloadArena::Block* PayloadArena::TakeBlock() {
  auto block = std::make_unique<Block>();
  block->free = free_;
  {
    FreeBlocks& free = *free_;
    CSingleLock lock(&free.lock);
    if (!free.blocks.empty()) {
      block->memory = std::move(free.blocks.back());
      free.blocks.pop_back();
    }
  }
  if (block->memory.empty()) block->memory = platform::MappedMemory::Allocate(kBlockSize);
  if (block->memory.empty()) return nullptr;
  return block.release();  // owned by its shares from here on
}

AVBufferRef* PayloadArena::Allocate(size_t size) {
  if (size > INT_MAX) return nullptr;
  const size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded > kBlockSize || rounded == 0) return av_buffer_alloc(size);
  CSingleLock lock(&lock_);
  if (current_ == nullptr || kBlockSize - used_ < rounded) {
    Block* next = TakeBlock();
    if (next == nullptr) return av_buffer_alloc(size);  // the heap may still have room
    if (current_ != nullptr) Release(current_);
    current_ = next;
    used_ = 0;
  }
  uint8_t* data = static_cast<uint8_t*>(current_->memory.data()) + used_;
  current_->shares.fetch_add(1, std::memory_order_relaxed);
  AVBufferRef* buffer = av_buffer_create(data, size, &FreeCarved, current_, 0);
  if (buffer == nullptr) {
    current_->shares.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  used_ += rounded;
  return buffer;
}

size_t PayloadArena::freeBlocks() const {
  FreeBlocks& free = *free_;
  CSingleLock lock(&free.lock);
  return free.blocks.size();
}

}  // namespace capmux
