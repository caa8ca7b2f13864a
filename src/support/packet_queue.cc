#include "support/packet_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
}

#include "support/deadline_wait.h"
#include "support/single_lock.h"

namespace capmux {

namespace {

// What a payload takes of the arena: its bytes, the padding FFmpeg's
// readers may overread, rounded to the arena's alignment.
size_t ArenaBytes(const AVPacket& packet) {
  const size_t bytes = static_cast<size_t>(packet.size) + AV_INPUT_BUFFER_PADDING_SIZE;
  return (bytes + PayloadArena::kBufferAlignment - 1) / PayloadArena::kBufferAlignment *
         PayloadArena::kBufferAlignment;
}

size_t BacklogBudget(size_t poolBytes) {
  const size_t usable = poolBytes - poolBytes / 8;
  const size_t margin = PacketQueue::kBudgetMarginBlocks * PayloadArena::kBlockSize;
  return std::min(PacketQueue::kAheadBudget, usable > 2 * margin ? usable - margin : usable / 2);
}

}  // namespace

PacketQueue::PacketQueue(size_t poolBytes)
    : backlogBudget_(BacklogBudget(poolBytes)),
      arena_(
          [this] {
            return pace_.AheadOfRealTime() ? PayloadArena::WhenPoolFull::kWait : PayloadArena::WhenPoolFull::kOverflow;
          },
          poolBytes) {}

void PacketQueue::WaitForRoom(size_t bytes) {
  const auto overBudget = [&] {
    const size_t queued = queuedBytes_.load();
    return queued > 0 && queued + bytes > backlogBudget_;  // a payload larger than the budget goes alone
  };
  if (!consumerTaking_.load() || !overBudget() || !pace_.AheadOfRealTime()) return;
  backlogWaits_.fetch_add(1);
  producersWaiting_.fetch_add(1);
  // Bounded: a writer that stopped taking packets must not hang the host.
  const bool room = WaitUntilDoneOrDeadline(PayloadArena::kMaxWait, [&] { return !overBudget(); }, [&] {
    roomSignalled_.store(false);
    if (!overBudget()) return;  // checked again after the reset, so that no signal is lost
    roomEvent_.WaitFor(std::chrono::milliseconds(1));
  });
  if (!room) consumerTaking_.store(false);  // ran out: no more waits until it takes a packet
  producersWaiting_.fetch_sub(1);
}

void PacketQueue::Dequeued(const AVPacket& packet) {
  const size_t bytes = ArenaBytes(packet);
  const size_t queued = queuedBytes_.fetch_sub(bytes) - bytes;
  if (!consumerTaking_.load(std::memory_order_relaxed)) consumerTaking_.store(true);
  if (producersWaiting_.load() > 0 && queued + kRoomToResume <= backlogBudget_ && !roomSignalled_.exchange(true)) {
    roomEvent_.Set();
  }
}

PacketPtr PacketQueue::NewPacket(const uint8_t* data, int size) {
  if (size < 0) return nullptr;
  WaitForRoom(static_cast<size_t>(size));
  PacketPtr packet;
  {
    CSingleLock lock(&spareLock_);
    if (!spares_.empty()) {
      packet = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  if (!packet) packet.reset(av_packet_alloc());
  if (!packet) return nullptr;
  if (!arena_.Attach(packet.get(), static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE)) return nullptr;
  packet->size = size;
  if (size > 0) std::memcpy(packet->data, data, static_cast<size_t>(size));
  std::memset(packet->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return packet;
}

void PacketQueue::Push(PacketPtr packet) {
  CSingleLock lock(&lock_);
  queuedBytes_.fetch_add(ArenaBytes(*packet));
  packets_.push_back(std::move(packet));
  count_.fetch_add(1);
}

PacketPtr PacketQueue::PopFront() {
  if (taken_.empty()) {
    // Everything pushed so far, in one swap: the producers wait for the lock
    // no longer than for a push of their own.
    CSingleLock lock(&lock_);
    taken_.swap(packets_);
  }
  if (taken_.empty()) return nullptr;
  PacketPtr packet = std::move(taken_.front());
  taken_.pop_front();
  count_.fetch_sub(1);
  Dequeued(*packet);
  return packet;
}

void PacketQueue::Recycle(PacketPtr packet) {
  // The payload goes back to its block now; the packet waits for a batch.
  PayloadArena::Detach(packet.get());
  av_packet_unref(packet.get());
  written_.push_back(std::move(packet));
  if (written_.size() >= kBatch) ReturnSpares();
}

void PacketQueue::ReturnSpares() {
  if (written_.empty()) return;
  {
    CSingleLock lock(&spareLock_);
    for (PacketPtr& packet : written_) {
      if (spares_.size() < kMaxSpares) spares_.push_back(std::move(packet));
    }
  }
  written_.clear();  // frees what the spares had no room for
}

void PacketQueue::Clear() {
  std::deque<PacketPtr> dropped;
  {
    CSingleLock lock(&lock_);
    dropped.swap(packets_);
  }
  for (std::deque<PacketPtr>* packets : {&dropped, &taken_}) {
    for (const PacketPtr& packet : *packets) {
      count_.fetch_sub(1);
      Dequeued(*packet);
    }
  }
  taken_.clear();
  roomEvent_.Set();
}

}  // namespace capmux
