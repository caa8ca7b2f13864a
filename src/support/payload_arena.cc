#include "support/payload_arena.h"

#include <algorithm>
#include <climits>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/event.h"
#include "platform/mapped_memory.h"
#include "support/single_lock.h"

namespace capmux {

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kNotInPool = SIZE_MAX;

// A write per page commits it; the pool's pages read as zeros, so writing
// zero changes nothing else.
void TouchPages(uint8_t* data, size_t bytes) {
  volatile uint8_t* pages = data;
  for (size_t offset = 0; offset < bytes; offset += kPageSize) pages[offset] = 0;
}

struct AvFree {
  void operator()(uint8_t* data) const { av_free(data); }
};

}  // namespace

// Shared by the arena and every block, so that a block freed after the arena
// still finds where to go.
struct PayloadArena::Pool {
  Pool(size_t poolBytes, size_t overflowBytes)
      : blockCount(poolBytes / kBlockSize), overflowLimit(overflowBytes / kBlockSize) {}

  // The reservation is made on first use: a queue that never carries media
  // costs nothing. Without one every block is an overflow block.
  bool Reserve() CAPMUX_REQUIRES(lock) {
    if (memory.empty() && blockCount > 0) {
      memory = platform::MappedMemory::Allocate(blockCount * kBlockSize);
      if (memory.empty()) blockCount = 0;
      reserved.store(!memory.empty(), std::memory_order_relaxed);
    }
    return !memory.empty();
  }
  uint8_t* BlockData(size_t index) CAPMUX_REQUIRES(lock) {
    return static_cast<uint8_t*>(memory.data()) + index * kBlockSize;
  }
  // A drained block, else one nobody touched yet (the caller faults it in).
  bool TakePoolBlock(size_t* index) CAPMUX_REQUIRES(lock) {
    if (!warm.empty()) {
      *index = warm.back();
      warm.pop_back();
      warmCount.store(warm.size(), std::memory_order_relaxed);
    } else if (touchedEnd < blockCount && Reserve()) {
      *index = touchedEnd++;
      ++counts.coldBlocks;
    } else {
      return false;
    }
    ++counts.inUseBlocks;
    return true;
  }

  platform::CriticalSection lock;
  size_t blockCount CAPMUX_GUARDED_BY(lock);
  const size_t overflowLimit;
  platform::MappedMemory memory CAPMUX_GUARDED_BY(lock);
  std::vector<size_t> warm CAPMUX_GUARDED_BY(lock);  // not in use, touched; the most recent last
  size_t touchedEnd CAPMUX_GUARDED_BY(lock) = 0;     // blocks below it were handed out or warmed
  Counts counts CAPMUX_GUARDED_BY(lock);
  std::atomic<size_t> warmCount{0};  // warm.size(), read by KeepWarm without the lock
  std::atomic<bool> reserved{false};  // by a producer: until then there is nothing to keep warm
  std::atomic<int> waiters{0};
  platform::Event drained{platform::Event::ResetMode::kAuto, false};
};

// A block counts its users: the arena while it carves from it, and every
// packet that points into it. The last one to go gives it back.
struct PayloadArena::Block {
  std::shared_ptr<Pool> pool;
  size_t index = kNotInPool;
  std::unique_ptr<uint8_t, AvFree> overflow;  // the memory of a block beyond the pool
  uint8_t* data = nullptr;
  std::atomic<size_t> users{1};
};

PayloadArena::PayloadArena(BeyondPool beyondPool, size_t poolBytes, size_t overflowBytes)
    : pool_(std::make_shared<Pool>(poolBytes, overflowBytes)), beyondPool_(std::move(beyondPool)) {}

PayloadArena::~PayloadArena() {
  CSingleLock lock(&lock_);
  if (current_ != nullptr) Release(current_);
}

void PayloadArena::Release(Block* block) {
  if (block->users.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeBlock(block);
}

void PayloadArena::FreeBlock(Block* freed) {
  std::unique_ptr<Block> block(freed);  // its last user is gone
  Pool& pool = *block->pool;
  {
    CSingleLock lock(&pool.lock);
    if (block->index == kNotInPool) {
      --pool.counts.overflowBlocks;  // its memory goes back to the system with the block
    } else {
      pool.warm.push_back(block->index);
      pool.warmCount.store(pool.warm.size(), std::memory_order_relaxed);
      --pool.counts.inUseBlocks;
    }
  }
  if (pool.waiters.load() > 0) pool.drained.Set();
}

PayloadArena::Block* PayloadArena::TakeBlock() {
  auto block = std::make_unique<Block>();
  block->pool = pool_;
  Pool& pool = *pool_;
  uint8_t* data = nullptr;
  {
    CSingleLock lock(&pool.lock);
    if (pool.TakePoolBlock(&block->index)) data = pool.BlockData(block->index);
  }
  if (data == nullptr && beyondPool_ && beyondPool_() == WhenPoolFull::kWait) {
    // Ahead of real time: the writer drains a block soon. Checked again on
    // every drain, and now and then in case two producers raced for one.
    pool.waiters.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    bool counted = false;
    while (data == nullptr && std::chrono::steady_clock::now() < deadline) {
      if (!counted) {
        CSingleLock lock(&pool.lock);
        ++pool.counts.waits;
        counted = true;
      }
      pool.drained.WaitFor(std::chrono::milliseconds(1));
      CSingleLock lock(&pool.lock);
      if (pool.TakePoolBlock(&block->index)) data = pool.BlockData(block->index);
    }
    pool.waiters.fetch_sub(1);
  }
  if (data == nullptr) {
    {
      CSingleLock lock(&pool.lock);
      if (pool.counts.overflowBlocks >= pool.overflowLimit) {
        ++pool.counts.refused;
        return nullptr;
      }
      ++pool.counts.overflowBlocks;
      pool.counts.overflowPeak = std::max(pool.counts.overflowPeak, pool.counts.overflowBlocks);
    }
    block->overflow.reset(static_cast<uint8_t*>(av_malloc(kBlockSize)));
    data = block->overflow.get();
    if (data == nullptr) {
      CSingleLock lock(&pool.lock);
      --pool.counts.overflowBlocks;
      ++pool.counts.refused;
      return nullptr;
    }
  }
  block->data = data;
  return block.release();  // owned by its users from here on
}

bool PayloadArena::Attach(AVPacket* packet, size_t size) {
  if (size > INT_MAX) return false;
  const size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded > kBlockSize || rounded == 0) {
    packet->buf = av_buffer_alloc(size);
    if (packet->buf == nullptr) return false;
    packet->data = packet->buf->data;
    return true;
  }
  CSingleLock lock(&lock_);
  if (current_ == nullptr || kBlockSize - used_ < rounded) {
    if (current_ != nullptr) Release(current_);
    current_ = TakeBlock();
    used_ = 0;
    if (current_ == nullptr) return false;
  }
  current_->users.fetch_add(1, std::memory_order_relaxed);
  packet->data = current_->data + used_;
  packet->opaque = current_;
  used_ += rounded;
  return true;
}

void PayloadArena::Detach(AVPacket* packet) {
  if (packet->opaque == nullptr) return;
  Release(static_cast<Block*>(packet->opaque));
  packet->opaque = nullptr;
  packet->data = nullptr;
}

void PayloadArena::KeepWarm() {
  Pool& pool = *pool_;
  if (!pool.reserved.load(std::memory_order_relaxed) ||
      pool.warmCount.load(std::memory_order_relaxed) >= kWarmSpareBlocks) {
    return;
  }
  uint8_t* first = nullptr;
  size_t firstIndex = 0;
  size_t count = 0;
  {
    CSingleLock lock(&pool.lock);
    if (pool.warm.size() >= kWarmSpareBlocks || pool.touchedEnd >= pool.blockCount) return;
    count = std::min(kWarmSpareBlocks - pool.warm.size(), pool.blockCount - pool.touchedEnd);
    firstIndex = pool.touchedEnd;
    first = pool.BlockData(firstIndex);
    pool.touchedEnd += count;
  }
  // Off the lock: producers go on carving meanwhile.
  TouchPages(first, count * kBlockSize);
  {
    CSingleLock lock(&pool.lock);
    // The lowest index on top, so that the pool is used from its start.
    for (size_t i = count; i-- > 0;) pool.warm.push_back(firstIndex + i);
    pool.warmCount.store(pool.warm.size(), std::memory_order_relaxed);
    pool.counts.warmedBlocks += count;
  }
  if (pool.waiters.load() > 0) pool.drained.Set();
}

PayloadArena::Counts PayloadArena::counts() const {
  Pool& pool = *pool_;
  CSingleLock lock(&pool.lock);
  return pool.counts;
}

}  // namespace capmux
