// PacketQueue: hands packets from any number of producer threads to one
// consumer thread, in the order the pushes took the lock.
//
// Producers copy the payload into a packet before they push, so the lock
// covers only the append. The consumer reads the length without the lock
// (only it removes packets, so a non-zero length stays valid), writes one
// packet per turn, and sleeps up to kIdleWait when fewer than two packets
// were pending: a backlog drains at full speed. A producer makes no system
// call for a packet: the sleeping consumer takes what came when it wakes, and
// only a backlog of kWakeBacklog packets (a burst) wakes it sooner. A live
// recording thus costs the host's thread a copy and a link per packet, and
// the consumer one wake-up per kIdleWait instead of one per packet.
//
// Payloads are copied into a PayloadArena: blocks of a bounded pool that the
// consumer keeps touched ahead of the producers, used again once written.
// A producer ahead of real time (as the host's time stamps tell,
// HandOverPace) waits while the queued payloads would pass kAheadBudget
// (or, in a smaller pool, the pool less a few blocks being carved and
// drained), until the consumer took kRoomToResume of them: a remux goes at
// the disk's pace in small steps. Only while a consumer takes packets:
// before it starts, or once it let a wait run out, nobody would make room.
// A live producer never waits; beyond the pool the arena gives it fresh
// memory up to a limit. The packets themselves are recycled: the consumer
// hands written ones back without their payload. The consumer takes all
// that was pushed in one swap and hands written packets back in batches, so
// that it rarely contends for a lock.
#ifndef CAPMUX_SUPPORT_PACKET_QUEUE_H_
#define CAPMUX_SUPPORT_PACKET_QUEUE_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread_annotations.h"
#include "support/av_packet.h"
#include "support/hand_over_pace.h"
#include "support/payload_arena.h"

namespace capmux {

class PacketQueue {
 public:
  static constexpr std::chrono::milliseconds kIdleWait{20};
  static constexpr size_t kWakeBacklog = 32;
  // The backlog's budget leaves out of the pool what carving wastes (a
  // block's tail too short for the next payload, up to an eighth with
  // payloads near a block's size), and the blocks of the one being carved,
  // the oldest partly drained, and the consumer's batch in hand.
  static constexpr size_t kBudgetMarginBlocks = 4;
  // A host ahead of real time outruns the writer whatever its budget, so
  // the budget only has to keep the writer fed, and a host woken after
  // kRoomToResume refills it in microseconds. Every 2 MiB more is a fresh
  // huge page for the kernel to clear in each recording (0.25-1.6 ms
  // measured in virtual machines) and 2 MiB of memory. The rest of the pool
  // is for a live host's stalled disk.
  static constexpr size_t kAheadBudget = size_t{8} << 20;
  // Each wait costs two context switches; each waits for the writer to
  // write this much (a quarter of a millisecond or so).
  static constexpr size_t kRoomToResume = size_t{256} << 10;

  explicit PacketQueue(size_t poolBytes = PayloadArena::kPoolBytes);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Producer side. NewPacket copies a payload into the arena, held by a
  // recycled packet (or a new one); null when memory runs out. Push appends; Signal wakes a
  // sleeping consumer once a burst's backlog built up (a consumer at work
  // finds the packets on its next turn anyway). A producer that pushes
  // several packets signals once.
  PacketPtr NewPacket(const uint8_t* data, int size);
  // The host's time stamp of a packet handed over: how the queue tells a
  // live host from one ahead of real time.
  void NoteHostTime(int stream, int64_t hostTime) { pace_.Note(stream, hostTime); }
  void Push(PacketPtr packet);
  void Signal() {
    if (consumerWaiting_.load() && size() >= kWakeBacklog) queueEvent_.Set();
  }
  // Touches the arena's first blocks: for the owner, before producers come.
  void PrimeArena() { arena_.Prime(); }
  // Wakes the consumer whatever it is doing: for a stop request.
  void Wake() { queueEvent_.Set(); }

  // Consumer side.
  size_t size() const { return count_.load(); }
  PacketPtr PopFront();
  // Hands a written packet back for reuse.
  void Recycle(PacketPtr packet);

  // One consumer turn: hands at most one packet to take, which owns it from
  // then on and gives it back with Recycle once written; then, when fewer
  // than two packets were pending, calls beforeWait and sleeps.
  template <typename Take, typename BeforeWait>
  void TakeTurn(Take&& take, BeforeWait&& beforeWait) {
    const size_t pending = size();
    if (!consumerTaking_.load(std::memory_order_relaxed)) consumerTaking_.store(true);
    arena_.KeepWarm();
    if (pending > 0) {
      if (PacketPtr packet = PopFront()) take(std::move(packet));
    }
    if (pending <= 1) {
      beforeWait();
      ++waits_;
      ReturnSpares();  // idle: a good moment to give the producers their buffers
      // Announced before the count is read again, so that a burst's backlog
      // either is seen here or sees the announcement and wakes us.
      consumerWaiting_.store(true);
      if (size() == 0) queueEvent_.WaitFor(kIdleWait);
      consumerWaiting_.store(false);
      queueEvent_.Reset();
    }
  }

  // Hands every packet still queued to take, in order.
  template <typename Take>
  void DrainTaking(Take&& take) {
    while (PacketPtr packet = PopFront()) take(std::move(packet));
  }

  // The same for a consumer that is done with each packet once write returns.
  template <typename Write>
  void ConsumeTurn(Write&& write) {
    TakeTurn([&](PacketPtr packet) { WriteAndRecycle(write, std::move(packet)); }, [] {});
  }
  template <typename Write>
  void Drain(Write&& write) {
    DrainTaking([&](PacketPtr packet) { WriteAndRecycle(write, std::move(packet)); });
    ReturnSpares();
  }

  // Frees every packet still queued.
  void Clear();

  // How many turns waited for a push (consumer side).
  uint64_t waits() const { return waits_; }
  PayloadArena::Counts arenaCounts() const { return arena_.counts(); }
  // How many times a producer waited for the backlog to shrink.
  uint64_t backlogWaits() const { return backlogWaits_.load(); }

 private:
  // Spare packets (without payload) kept for the producers, so that a burst
  // does not leave its memory behind.
  static constexpr size_t kMaxSpares = 256;
  static constexpr size_t kBatch = 64;

  void ReturnSpares();
  // Producer side: waits while a producer ahead of real time would take the
  // backlog past its budget.
  void WaitForRoom(size_t bytes);
  void Dequeued(const AVPacket& packet);

  template <typename Write>
  void WriteAndRecycle(Write& write, PacketPtr packet) {
    write(packet.get());
    Recycle(std::move(packet));
  }

  platform::CriticalSection lock_;
  std::deque<PacketPtr> packets_ CAPMUX_GUARDED_BY(lock_);
  std::atomic<size_t> count_{0};   // packets pushed and not yet popped
  const size_t backlogBudget_;
  std::atomic<size_t> queuedBytes_{0};  // the arena's bytes their payloads take
  std::atomic<int> producersWaiting_{0};
  std::atomic<bool> roomSignalled_{false};  // one wake-up per wait, not one per packet taken
  std::atomic<bool> consumerTaking_{false};
  std::atomic<uint64_t> backlogWaits_{0};
  platform::Event roomEvent_{platform::Event::ResetMode::kAuto, false};
  std::atomic<bool> consumerWaiting_{false};
  platform::Event queueEvent_{platform::Event::ResetMode::kAuto, false};

  HandOverPace pace_;
  PayloadArena arena_;
  platform::CriticalSection spareLock_;
  std::vector<PacketPtr> spares_ CAPMUX_GUARDED_BY(spareLock_);

  // Consumer only.
  std::deque<PacketPtr> taken_;          // popped from packets_, not yet handed out
  std::vector<PacketPtr> written_;       // waiting to go back to spares_
  uint64_t waits_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_PACKET_QUEUE_H_
