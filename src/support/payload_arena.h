// PayloadArena: the memory of the payloads a PacketQueue holds. Buffers are
// carved one after another from 2 MiB blocks advised for huge pages, and a
// block is used again once every buffer carved from it was freed.
//
// Why: in a burst the queue holds gigabytes, and a payload copied into fresh
// heap memory faults in a 4 KiB page every 4 KiB, on the host's thread
// (about 11 µs a fault in a virtual machine). A huge page covers 512 of them;
// and live, a couple of warm blocks take every payload.
//
// Threads: Allocate from any thread. A buffer is freed on whichever thread
// drops its last reference; it keeps its block alive, so buffers may outlive
// the arena.
#ifndef CAPMUX_SUPPORT_PAYLOAD_ARENA_H_
#define CAPMUX_SUPPORT_PAYLOAD_ARENA_H_

#include <cstddef>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
}

#include "platform/critical_section.h"
#include "platform/mapped_memory.h"
#include "platform/thread_annotations.h"

namespace capmux {

class PayloadArena {
 public:
  static constexpr size_t kBlockSize = platform::MappedMemory::kAlignment;
  // Drained blocks kept for reuse; more go back to the system.
  static constexpr size_t kMaxFreeBlocks = 2;
  // Buffers start on cache lines.
  static constexpr size_t kBufferAlignment = 64;

  PayloadArena();
  ~PayloadArena();
  PayloadArena(const PayloadArena&) = delete;
  PayloadArena& operator=(const PayloadArena&) = delete;

  // A buffer of `size` bytes, carved from the current block, or allocated on
  // its own when larger than a block; null when memory runs out.
  AVBufferRef* Allocate(size_t size);

  // Blocks drained and kept for reuse (for tests).
  size_t freeBlocks() const;

 private:
  struct Block;
  struct FreeBlocks;

  static void FreeBlock(void* block, uint8_t* data);
  Block* TakeBlock();

  std::shared_ptr<FreeBlocks> free_;
  mutable platform::CriticalSection lock_;
  Block* current_ CAPMUX_GUARDED_BY(lock_) = nullptr;  // the arena holds a reference to it
  size_t used_ CAPMUX_GUARDED_BY(lock_) = 0;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_PAYLOAD_ARENA_H_
