// HandOverPace: whether a host hands its packets over faster than real time.
//
// A live host hands over each packet about when it was captured: its time
// stamps advance with the clock. A host that remuxes or re-encodes a file
// hands over minutes of media a second. When memory for the backlog runs
// short, the first must never be blocked, the second may wait for the disk.
//
// Told by the rate, not by one stamp: each stream's time stamps (100-ns
// units) credit the media they advance by, step by step, and a host is
// ahead of real time when a stream advanced more than the wall clock plus
// kSlack over a window of about kWindow. A step longer than kLargestStep (a
// pause, a clock stepped forward) credits nothing, a step back nothing, and
// streams whose clocks are offset count each on its own: none of them makes
// a live host wait. A host whose time stamps say nothing counts as live.
//
// Threads: Note from any producer; AheadOfRealTime from any thread. The
// windows are approximate under races, which only shifts a verdict by a
// packet.
#ifndef CAPMUX_SUPPORT_HAND_OVER_PACE_H_
#define CAPMUX_SUPPORT_HAND_OVER_PACE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace capmux {

class HandOverPace {
 public:
  // Encoders hold a few frames back, and a host's clock may jitter: only
  // media this far ahead of the clock means faster than real time.
  static constexpr std::chrono::seconds kSlack{2};
  static constexpr std::chrono::seconds kWindow{2};
  static constexpr int64_t kLargestStep = 10'000'000;  // host units: 1 s
  // Streams told apart; any others count as the last.
  static constexpr size_t kStreams = 256;

  void Note(int stream, int64_t hostTime);
  bool AheadOfRealTime();

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  // The clock is read once per this many notes (and by AheadOfRealTime),
  // not for every packet.
  static constexpr uint32_t kNotesPerClockRead = 32;

  struct Stream {
    std::atomic<int64_t> last{kUnset};
    std::atomic<int64_t> credited{0};  // media advanced in the current window, host units
  };

  // Ends the window when it lasted kWindow by now (nowNs), keeping its verdict.
  void EndWindowIfDue(int64_t nowNs);
  // Whether a window of elapsedNs credited a stream with more than it.
  bool WindowAhead(int64_t elapsedNs) const;

  std::array<Stream, kStreams> streams_;
  std::atomic<size_t> streamsSeen_{0};      // the highest stream noted, plus one
  std::atomic<int64_t> windowStartNs_{0};   // steady clock; 0 before the first time stamp
  std::atomic<bool> lastWindowAhead_{false};
  std::atomic<uint32_t> notes_{0};
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_HAND_OVER_PACE_H_
