#include "support/packet_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
}

#include "support/single_lock.h"

namespace capmux {
namespace {

size_t Capacity(const AVPacket& packet) {
  return packet.buf != nullptr ? packet.buf->size : 0;
}

}  // namespace

PacketPtr PacketQueue::NewPacket(const uint8_t* data, int size) {
  if (size < 0) return nullptr;
  const size_t needed = static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  PacketPtr packet;
  {
    // The most recently returned spare that is large enough: its memory is
    // the most likely to be in cache.
    CSingleLock lock(&spareLock_);
    for (size_t i = spares_.size(); i-- > 0;) {
      if (Capacity(*spares_[i]) >= needed) {
        packet = std::move(spares_[i]);
        spares_.erase(spares_.begin() + static_cast<ptrdiff_t>(i));
        spareBytes_ -= Capacity(*packet);
        break;
      }
    }
  }
  if (!packet || !av_buffer_is_writable(packet->buf)) {
    // A new buffer a quarter larger than needed, so that it can be reused
    // for the similar packets that follow; allocated at that size at once,
    // so that the payload is copied only once.
    const int64_t roomy = static_cast<int64_t>(size) + static_cast<int64_t>(needed / 4);
    const int64_t largest = INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - 1;
    packet.reset(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(std::max<int64_t>(size, std::min(roomy, largest)))) < 0) {
      return nullptr;
    }
  } else {
    // The recycled buffer takes the payload; everything else starts afresh.
    AVBufferRef* buffer = packet->buf;
    packet->buf = nullptr;
    av_packet_unref(packet.get());
    packet->buf = buffer;
    packet->data = buffer->data;
  }
  packet->size = size;
  if (size > 0) std::memcpy(packet->data, data, static_cast<size_t>(size));
  std::memset(packet->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return packet;
}

void PacketQueue::Push(PacketPtr packet) {
  CSingleLock lock(&lock_);
  packets_.push_back(std::move(packet));
  count_.fetch_add(1);
}

PacketPtr PacketQueue::PopFront() {
  if (taken_.empty()) {
    CSingleLock lock(&lock_);
    for (size_t i = 0; i < kBatch && !packets_.empty(); ++i) {
      taken_.push_back(std::move(packets_.front()));
      packets_.pop_front();
    }
  }
  if (taken_.empty()) return nullptr;
  PacketPtr packet = std::move(taken_.front());
  taken_.pop_front();
  count_.fetch_sub(1);
  return packet;
}

void PacketQueue::Recycle(PacketPtr packet) {
  written_.push_back(std::move(packet));
  if (written_.size() >= kBatch) ReturnSpares();
}

void PacketQueue::ReturnSpares() {
  if (written_.empty()) return;
  {
    CSingleLock lock(&spareLock_);
    for (PacketPtr& packet : written_) {
      const size_t capacity = Capacity(*packet);
      if (spares_.size() < kMaxSpares && spareBytes_ + capacity <= kMaxSpareBytes) {
        spareBytes_ += capacity;
        spares_.push_back(std::move(packet));
      }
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
  taken_.clear();
  count_.store(0);
}

}  // namespace capmux
