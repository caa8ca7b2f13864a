/*
 * Judges a host's pace by crediting each stream with the media time its stamps advance and
 * comparing the largest credit against the steady clock over windows. Note feeds the credits and
 * starts the first window; EndWindowIfDue closes a window, keeps its verdict and resets every
 * credit. AheadOfRealTime combines the current window with the last verdict. All state is atomic
 * and relaxed.
 */
#include "support/hand_over_pace.h"

#include <algorithm>

namespace capmux {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// FFmpeg's "no time stamp", which hosts pass through.
constexpr int64_t kNoTime = INT64_MIN;

constexpr int64_t kSlackNs = std::chrono::duration_cast<std::chrono::nanoseconds>(HandOverPace::kSlack).count();
constexpr int64_t kWindowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(HandOverPace::kWindow).count();

}  // namespace

void HandOverPace::Note(int stream, int64_t hostTime) {
  if (hostTime == kNoTime) return;
  // A negative stream counts as 0, and any stream at or above kStreams counts as the last.
  const size_t index = std::min(static_cast<size_t>(std::max(stream, 0)), kStreams - 1);
  size_t seen = streamsSeen_.load(std::memory_order_relaxed);
  // Only raises streamsSeen_, so WindowAhead scans each stream noted so far.
  while (seen <= index && !streamsSeen_.compare_exchange_weak(seen, index + 1, std::memory_order_relaxed)) {
  }
  Stream& s = streams_[index];
  const int64_t last = s.last.exchange(hostTime, std::memory_order_relaxed);
  // Wrapping arithmetic: a step is real only when small and forward.
  const auto step = static_cast<int64_t>(static_cast<uint64_t>(hostTime) - static_cast<uint64_t>(last));
  // For example, last 1,000,000 and hostTime 1,400,000 credit 400,000 units (40 ms), while a step
  // of 2 s or a step back credits nothing.
  if (last != kUnset && step > 0 && step <= kLargestStep) s.credited.fetch_add(step, std::memory_order_relaxed);

  int64_t start = windowStartNs_.load(std::memory_order_relaxed);
  // The first stamp starts the window; later notes read the clock only once every
  // kNotesPerClockRead notes.
  if (start == 0) {
    windowStartNs_.compare_exchange_strong(start, SteadyNowNs(), std::memory_order_relaxed);
  } else if (notes_.fetch_add(1, std::memory_order_relaxed) % kNotesPerClockRead == 0) {
    EndWindowIfDue(SteadyNowNs());
  }
}

bool HandOverPace::WindowAhead(int64_t elapsedNs) const {
  const size_t seen = streamsSeen_.load(std::memory_order_relaxed);
  int64_t most = 0;
  for (size_t i = 0; i < seen; ++i) most = std::max(most, streams_[i].credited.load(std::memory_order_relaxed));
  // Host units to nanoseconds; a credit beyond a century is nonsense.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600 * 10'000'000;
  // Units times 100 gives nanoseconds. For example, 5 s of credit (50,000,000 units) over 2 s
  // elapsed gives 3e9 ns, more than kSlack, so ahead. The century bound keeps the multiplication
  // from overflowing.
  return most <= kCentury && most * 100 - elapsedNs > kSlackNs;
}

void HandOverPace::EndWindowIfDue(int64_t nowNs) {
  int64_t start = windowStartNs_.load(std::memory_order_relaxed);
  if (start == 0 || nowNs - start < kWindowNs) return;
  // One thread ends a window; the others go on crediting the next.
  if (!windowStartNs_.compare_exchange_strong(start, nowNs, std::memory_order_relaxed)) return;
  lastWindowAhead_.store(WindowAhead(nowNs - start), std::memory_order_relaxed);
  const size_t seen = streamsSeen_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < seen; ++i) streams_[i].credited.store(0, std::memory_order_relaxed);
}

bool HandOverPace::AheadOfRealTime() {
  const int64_t now = SteadyNowNs();
  EndWindowIfDue(now);
  const int64_t start = windowStartNs_.load(std::memory_order_relaxed);
  if (start == 0) return false;
  // Ahead when the current window is already ahead, or when the last finished window was.
  return WindowAhead(now - start) || lastWindowAhead_.load(std::memory_order_relaxed);
}

}  // namespace capmux
