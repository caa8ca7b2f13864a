#include "support/payload_arena.h"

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

// A block is one FFmpeg buffer, whose references count its users: the arena
// holds one while the block is its current one, and every buffer carved from
// it is a reference narrowed to its bytes. A carve thus costs one small
// allocation (the reference), not a buffer and a reference.
struct PayloadArena::Block {
  platform::MappedMemory memory;
  std::shared_ptr<FreeBlocks> free;
  AVBufferRef* whole = nullptr;  // the arena's reference
};

PayloadArena::PayloadArena() : free_(std::make_shared<FreeBlocks>()) {}

PayloadArena::~PayloadArena() {
  CSingleLock lock(&lock_);
  if (current_ != nullptr) av_buffer_unref(&current_->whole);
}

void PayloadArena::FreeBlock(void* opaque, uint8_t*) {
  std::unique_ptr<Block> block(static_cast<Block*>(opaque));  // its last reference is gone
  FreeBlocks& free = *block->free;
  CSingleLock lock(&free.lock);
  if (free.blocks.size() < kMaxFreeBlocks) free.blocks.push_back(std::move(block->memory));
}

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
  block->whole = av_buffer_create(static_cast<uint8_t*>(block->memory.data()), kBlockSize, &FreeBlock, block.get(), 0);
  if (block->whole == nullptr) return nullptr;
  return block.release();  // owned by its references from here on
}

AVBufferRef* PayloadArena::Allocate(size_t size) {
  if (size > INT_MAX) return nullptr;
  const size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded > kBlockSize || rounded == 0) return av_buffer_alloc(size);
  CSingleLock lock(&lock_);
  if (current_ == nullptr || kBlockSize - used_ < rounded) {
    Block* next = TakeBlock();
    if (next == nullptr) return av_buffer_alloc(size);  // the heap may still have room
    if (current_ != nullptr) av_buffer_unref(&current_->whole);
    current_ = next;
    used_ = 0;
  }
  AVBufferRef* buffer = av_buffer_ref(current_->whole);
  if (buffer == nullptr) return nullptr;
  buffer->data += used_;
  buffer->size = size;
  used_ += rounded;
  return buffer;
}

size_t PayloadArena::freeBlocks() const {
  FreeBlocks& free = *free_;
  CSingleLock lock(&free.lock);
  return free.blocks.size();
}

}  // namespace capmux
