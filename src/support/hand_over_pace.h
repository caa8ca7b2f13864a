// HandOverPace: whether a host hands its packets over faster than real time.
//
// A live host hands over each packet about when it was captured: its time
// stamps advance with the clock. A host that remuxes or re-encodes a file
// hands over minutes of media a second. When memory for the backlog runs
// short, the first must never be blocked, the second may wait for the disk.
// Time stamps are the host's (100-ns units); a host whose time stamps say
// nothing (none, or going backwards) counts as live.
//
// Threads: Note from any producer; AheadOfRealTime from any thread.
#ifndef CAPMUX_SUPPORT_HAND_OVER_PACE_H_
#define CAPMUX_SUPPORT_HAND_OVER_PACE_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace capmux {

class HandOverPace {
 public:
  // Encoders hold a few frames back, and a host's clock may jitter: only
  // media this far ahead of the clock means faster than real time.
  static constexpr std::chrono::seconds kSlack{2};

  void Note(int64_t hostTime);
  bool AheadOfRealTime() const;

 private:
  static constexpr int64_t kUnset = INT64_MIN;

  std::atomic<int64_t> first_{kUnset};
  std::atomic<int64_t> latest_{kUnset};
  std::atomic<int64_t> firstSeenNs_{0};  // steady clock when the first time stamp came
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_HAND_OVER_PACE_H_
