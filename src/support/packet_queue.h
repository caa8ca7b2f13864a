// PacketQueue: hands packets from any number of producer threads to one
// consumer thread, in the order the pushes took the lock.
//
// Producers copy the payload before they push, so the lock covers only the
// append. The consumer reads the length without the lock (only it removes
// packets, so a non-zero length stays valid), takes one packet per turn, and
// waits at most kWakeInterval on the wake event when fewer than two packets
// were pending: a backlog drains at full speed, and an idle consumer still
// notices its stop request within one interval.
#ifndef CAPMUX_SUPPORT_PACKET_QUEUE_H_
#define CAPMUX_SUPPORT_PACKET_QUEUE_H_

#include <atomic>
#include <chrono>
#include <deque>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "support/av_packet.h"

namespace capmux {

class PacketQueue {
 public:
  static constexpr std::chrono::milliseconds kWakeInterval{30};

  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Producer side. Push appends; Signal wakes the consumer if it waits (a
  // consumer at work finds the packet on its next turn anyway). A producer
  // that pushes several packets at once signals once, after the last.
  void Push(PacketPtr packet);
  void Signal() {
    if (consumerWaiting_.load()) queueEvent_.Set();
  }
  // Wakes the consumer whatever it is doing: for a stop request.
  void Wake() { queueEvent_.Set(); }

  // Consumer side.
  size_t size() const { return count_.load(); }
  PacketPtr PopFront();

  // One consumer turn: hands at most one packet to write, then waits for a
  // push when fewer than two packets were pending.
  template <typename Write>
  void ConsumeTurn(Write&& write) {
    const size_t pending = size();
    if (pending > 0) {
      if (PacketPtr packet = PopFront()) write(packet.get());
    }
    if (pending <= 1) {
      ++waits_;
      // Announced before the count is read again, so that a push either is
      // seen here or sees the announcement and wakes us.
      consumerWaiting_.store(true);
      if (size() == 0) queueEvent_.WaitFor(kWakeInterval);
      consumerWaiting_.store(false);
      queueEvent_.Reset();
    }
  }

  // How many turns waited for a push (consumer side).
  uint64_t waits() const { return waits_; }

  // Hands every packet still queued to write, in order.
  template <typename Write>
  void Drain(Write&& write) {
    while (PacketPtr packet = PopFront()) write(packet.get());
  }

  // Frees every packet still queued.
  void Clear();

 private:
  platform::CriticalSection lock_;
  std::deque<PacketPtr> packets_;  // guarded by lock_
  std::atomic<size_t> count_{0};
  uint64_t waits_ = 0;  // consumer only
  std::atomic<bool> consumerWaiting_{false};
  platform::Event queueEvent_{platform::Event::ResetMode::kAuto, false};
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_PACKET_QUEUE_H_
