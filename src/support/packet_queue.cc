#include "support/packet_queue.h"

#include "support/single_lock.h"

namespace capmux {

void PacketQueue::Push(PacketPtr packet) {
  CSingleLock lock(&lock_);
  packets_.push_back(std::move(packet));
  count_.fetch_add(1);
}

PacketPtr PacketQueue::PopFront() {
  CSingleLock lock(&lock_);
  if (packets_.empty()) return nullptr;
  PacketPtr packet = std::move(packets_.front());
  packets_.pop_front();
  count_.fetch_sub(1, std::memory_order_release);
  return packet;
}

void PacketQueue::Clear() {
  std::deque<PacketPtr> dropped;
  {
    CSingleLock lock(&lock_);
    dropped.swap(packets_);
    count_.store(0, std::memory_order_release);
  }
}

}  // namespace capmux
