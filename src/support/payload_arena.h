// PayloadArena: the memory of the payloads a PacketQueue holds. Payloads are
// carved one after another from blocks of a warm pool, and a block goes back
// to the pool once every payload carved from it was given back.
//
// Why: a payload copied into fresh memory faults in a page every 4 KiB on the
// host's thread (several µs a fault in a virtual machine), and a burst that
// grows without bound ends in gigabytes of backlog. So:
// - The pool is one reservation of kPoolBytes advised for huge pages. The
//   consumer touches its blocks ahead of need (Prime, KeepWarm): as many
//   spare blocks as the producers hold, at least kWarmSpareBlocks, so that a
//   producer takes memory that is already there and a burst's lead doubles
//   as its backlog grows. Drained blocks are taken again most recent first:
//   a live recording keeps cycling through the few blocks it needs, a burst
//   through at most the pool.
// - When no warm block is left, the producer's BeyondPool choice decides.
//   kWait: a host ahead of real time, such as a remux, waits for the
//   consumer to touch or drain one (at most kMaxWait). kOverflow: a live
//   host is never blocked; it touches a fresh block of the pool itself, and
//   once every block is in use takes blocks of fresh memory, given back to
//   the system once drained, up to kOverflowBytes; beyond that the payload
//   is refused, never the machine's memory.
//
// A carved payload costs no allocation of its own: the packet points into
// the block (buf stays null) and its opaque field holds the block, whose
// count of carves Detach (and a PacketPtr's deleter) gives back. A packet's
// opaque field is the arena's.
//
// Threads: Attach from any thread; KeepWarm from the consumer. A payload is
// given back on whichever thread is done with its packet; it keeps its block
// alive, so packets may outlive the arena.
#ifndef CAPMUX_SUPPORT_PAYLOAD_ARENA_H_
#define CAPMUX_SUPPORT_PAYLOAD_ARENA_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

#include "platform/critical_section.h"
#include "platform/mapped_memory.h"
#include "platform/thread_annotations.h"

namespace capmux {

class PayloadArena {
 public:
  // A huge page, as the pool's memory is mapped: a key frame of 1080p screen
  // content (about 1 MB) fits.
  static constexpr size_t kBlockSize = platform::MappedMemory::kAlignment;
  static constexpr size_t kPoolBytes = size_t{64} << 20;
  // The fewest spare blocks kept touched ahead of the producers: a burst's
  // host fills a block in about half a millisecond, the consumer touches
  // one in a fifth.
  static constexpr size_t kWarmSpareBlocks = 2;
  static constexpr size_t kOverflowBytes = size_t{512} << 20;
  static constexpr std::chrono::seconds kMaxWait{5};
  // Buffers start on cache lines.
  static constexpr size_t kBufferAlignment = 64;

  enum class WhenPoolFull { kWait, kOverflow };
  using BeyondPool = std::function<WhenPoolFull()>;

  // What the arena did, for tests and benchmarks.
  struct Counts {
    size_t warmedBlocks = 0;     // touched by KeepWarm
    size_t coldBlocks = 0;       // touched first by a producer: KeepWarm was behind
    size_t inUseBlocks = 0;      // of the pool, now
    size_t overflowBlocks = 0;   // beyond the pool, now
    size_t overflowPeak = 0;
    size_t waits = 0;            // producers that waited for a drained block
    size_t refused = 0;          // payloads refused for want of memory
  };

  // beyondPool is asked only once the pool is in use to its last block; the
  // default never blocks.
  explicit PayloadArena(BeyondPool beyondPool = {}, size_t poolBytes = kPoolBytes,
                        size_t overflowBytes = kOverflowBytes);
  ~PayloadArena();
  PayloadArena(const PayloadArena&) = delete;
  PayloadArena& operator=(const PayloadArena&) = delete;

  // Gives an empty packet `size` bytes of payload (its data): carved from the
  // current block, or, when larger than a block, a block of its own beyond
  // the pool that counts as many blocks as its size takes against
  // kOverflowBytes. False when no memory may be had.
  bool Attach(AVPacket* packet, size_t size);
  // Gives a packet's carved payload back to its block (nothing for any
  // other packet); the packet may then be unreferenced or reused.
  static void Detach(AVPacket* packet);

  // Touches pool blocks until as many spares (drained or fresh) wait for the
  // producers as they hold, and at least kWarmSpareBlocks (or the pool is
  // all touched); nothing before the first Attach, so that a queue that
  // carries nothing costs nothing. Cheap when there is nothing to do: the
  // consumer may call it every turn.
  void KeepWarm();

  // Reserves the pool and touches its first spare blocks: for a consumer
  // about to receive packets, so that not even the first one faults.
  void Prime();

  Counts counts() const;

 private:
  struct Block;
  struct Pool;

  static void Release(Block* block);
  static void FreeBlock(Block* block);
  Block* TakeBlock();
  bool AttachLarge(AVPacket* packet, size_t rounded);

  std::shared_ptr<Pool> pool_;
  BeyondPool beyondPool_;
  mutable platform::CriticalSection lock_;
  Block* current_ CAPMUX_GUARDED_BY(lock_) = nullptr;  // the arena counts as one of its users
  size_t used_ CAPMUX_GUARDED_BY(lock_) = 0;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_PAYLOAD_ARENA_H_
