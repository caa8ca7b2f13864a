#include "support/payload_arena.h"

#include <algorithm>
#include <climits>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/event.h"
#include "platform/mapped_memory.h"
#include "support/deadline_wait.h"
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
  // A warm block (drained, or touched by KeepWarm), else, when the caller
  // may fault one in itself, one nobody touched yet.
  bool TakePoolBlock(size_t* index, bool mayTouch) CAPMUX_REQUIRES(lock) {
    if (!warm.empty()) {
      *index = warm.back();
      warm.pop_back();
      warmCount.store(warm.size(), std::memory_order_relaxed);
    } else if (mayTouch && touchedEnd < blockCount && Reserve()) {
      *index = touchedEnd++;
      ++counts.coldBlocks;
    } else {
      return false;
    }
    ++counts.inUseBlocks;
    inUseCount.store(counts.inUseBlocks, std::memory_order_relaxed);
    return true;
  }

  platform::CriticalSection lock;
  size_t blockCount CAPMUX_GUARDED_BY(lock);
  const size_t overflowLimit;
  platform::MappedMemory memory CAPMUX_GUARDED_BY(lock);
  std::vector<size_t> warm CAPMUX_GUARDED_BY(lock);  // not in use, touched; the most recent last
  size_t touchedEnd CAPMUX_GUARDED_BY(lock) = 0;     // blocks below it were handed out or warmed
  Counts counts CAPMUX_GUARDED_BY(lock);
  // warm.size() and counts.inUseBlocks, and whether every block was
  // touched, for KeepWarm's checks without the lock.
  std::atomic<size_t> warmCount{0};
  std::atomic<size_t> inUseCount{0};
  std::atomic<bool> allTouched{false};
  std::atomic<bool> reserved{false};  // by a producer: until then there is nothing to keep warm
  // A consumer keeps the pool warm: a producer may wait for it. Cleared
  // when such a wait runs out, set again by the next KeepWarm.
  std::atomic<bool> consumerWarms{false};
  std::atomic<int> waiters{0};
  platform::Event drained{platform::Event::ResetMode::kAuto, false};
};

// A block counts its users: the arena while it carves from it, and every
// packet that points into it. The last one to go gives it back.
struct PayloadArena::Block {
  std::shared_ptr<Pool> pool;
  size_t index = kNotInPool;
  std::unique_ptr<uint8_t, AvFree> overflow;  // the memory of a block beyond the pool
  size_t overflowUnits = 1;  // what it counts beyond the pool: a block's size each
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
      pool.counts.overflowBlocks -= block->overflowUnits;  // its memory goes back to the system with the block
    } else {
      pool.warm.push_back(block->index);
      pool.warmCount.store(pool.warm.size(), std::memory_order_relaxed);
      --pool.counts.inUseBlocks;
      pool.inUseCount.store(pool.counts.inUseBlocks, std::memory_order_relaxed);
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
    if (pool.TakePoolBlock(&block->index, /*mayTouch=*/false)) data = pool.BlockData(block->index);
  }
  if (data == nullptr && pool.consumerWarms.load() && beyondPool_ && beyondPool_() == WhenPoolFull::kWait) {
    // Ahead of real time: rather than fault memory in on the host's thread,
    // wait for the consumer to touch a block or drain one, soon. Checked on
    // every signal, and now and then in case two producers raced for one.
    pool.waiters.fetch_add(1);
    {
      CSingleLock lock(&pool.lock);
      ++pool.counts.waits;
    }
    const bool taken = WaitUntilDoneOrDeadline(kMaxWait, [&] { return data != nullptr; }, [&] {
      pool.drained.WaitFor(std::chrono::milliseconds(1));
      CSingleLock lock(&pool.lock);
      if (pool.TakePoolBlock(&block->index, /*mayTouch=*/false)) data = pool.BlockData(block->index);
    });
    if (!taken) pool.consumerWarms.store(false);
    pool.waiters.fetch_sub(1);
  }
  if (data == nullptr) {
    // A live host, or a consumer that stopped: the host touches a fresh
    // block of the pool itself rather than wait.
    CSingleLock lock(&pool.lock);
    if (pool.TakePoolBlock(&block->index, /*mayTouch=*/true)) data = pool.BlockData(block->index);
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
  if (rounded == 0) {
    packet->buf = av_buffer_alloc(size);
    if (packet->buf == nullptr) return false;
    packet->data = packet->buf->data;
    return true;
  }
  if (rounded > kBlockSize) return AttachLarge(packet, rounded);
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

bool PayloadArena::AttachLarge(AVPacket* packet, size_t rounded) {
  // A block of its own beyond the pool, counted by the blocks its size
  // takes: a 4K screen's intra frames must not escape the bound.
  Pool& pool = *pool_;
  const size_t units = (rounded + kBlockSize - 1) / kBlockSize;
  {
    CSingleLock lock(&pool.lock);
    if (pool.counts.overflowBlocks + units > pool.overflowLimit) {
      ++pool.counts.refused;
      return false;
    }
    pool.counts.overflowBlocks += units;
    pool.counts.overflowPeak = std::max(pool.counts.overflowPeak, pool.counts.overflowBlocks);
  }
  auto block = std::make_unique<Block>();
  block->pool = pool_;
  block->overflowUnits = units;
  block->overflow.reset(static_cast<uint8_t*>(av_malloc(rounded)));
  if (!block->overflow) {
    CSingleLock lock(&pool.lock);
    pool.counts.overflowBlocks -= units;
    ++pool.counts.refused;
    return false;
  }
  block->data = block->overflow.get();
  // Its one user is the packet.
  packet->data = block->data;
  packet->opaque = block.release();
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
  if (!pool.consumerWarms.load(std::memory_order_relaxed)) pool.consumerWarms.store(true);
  const auto enough = [&pool] {
    return pool.warmCount.load(std::memory_order_relaxed) >=
           std::max(kWarmSpareBlocks, pool.inUseCount.load(std::memory_order_relaxed));
  };
  if (!pool.reserved.load(std::memory_order_relaxed) || pool.allTouched.load(std::memory_order_relaxed) || enough()) {
    return;
  }
  // As many spares as the producers hold, and at least kWarmSpareBlocks: a
  // backlog that grows doubles its lead, a live recording keeps a few. One
  // block at a time, each handed over once touched.
  for (;;) {
    size_t index = 0;
    uint8_t* data = nullptr;
    {
      CSingleLock lock(&pool.lock);
      if (pool.touchedEnd >= pool.blockCount) pool.allTouched.store(true, std::memory_order_relaxed);
      if (pool.allTouched.load(std::memory_order_relaxed) || enough()) break;
      index = pool.touchedEnd++;
      data = pool.BlockData(index);
    }
    TouchPages(data, kBlockSize);  // off the lock: producers go on carving meanwhile
    {
      CSingleLock lock(&pool.lock);
      pool.warm.push_back(index);
      pool.warmCount.store(pool.warm.size(), std::memory_order_relaxed);
      ++pool.counts.warmedBlocks;
    }
    if (pool.waiters.load() > 0) pool.drained.Set();
  }
}

void PayloadArena::Prime() {
  {
    Pool& pool = *pool_;
    CSingleLock lock(&pool.lock);
    if (!pool.Reserve()) return;
  }
  KeepWarm();
}

PayloadArena::Counts PayloadArena::counts() const {
  Pool& pool = *pool_;
  CSingleLock lock(&pool.lock);
  return pool.counts;
}

}  // namespace capmux
