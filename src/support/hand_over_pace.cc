#include "support/hand_over_pace.h"

namespace capmux {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// FFmpeg's "no time stamp", which hosts pass through.
constexpr int64_t kNoTime = INT64_MIN;

}  // namespace

void HandOverPace::Note(int64_t hostTime) {
  if (hostTime == kNoTime) return;
  int64_t first = first_.load(std::memory_order_relaxed);
  if (first == kUnset) {
    // One clock read per recording on the host's thread; the first producer
    // to get here sets the origin.
    if (first_.compare_exchange_strong(first, hostTime)) {
      firstSeenNs_.store(SteadyNowNs(), std::memory_order_relaxed);
      first = hostTime;
    }
  }
  int64_t latest = latest_.load(std::memory_order_relaxed);
  while ((latest == kUnset || hostTime > latest) &&
         !latest_.compare_exchange_weak(latest, hostTime, std::memory_order_relaxed)) {
  }
}

bool HandOverPace::AheadOfRealTime() const {
  const int64_t first = first_.load(std::memory_order_relaxed);
  const int64_t latest = latest_.load(std::memory_order_relaxed);
  if (first == kUnset || latest == kUnset || latest <= first) return false;
  // 100-ns units to nanoseconds; a span beyond a century of media is
  // nonsense and counts as live.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600 * 10'000'000;
  if (first < 0 && latest > first + INT64_MAX) return false;  // the span would not fit
  const int64_t mediaSpan = latest - first;
  if (mediaSpan > kCentury) return false;
  const int64_t mediaNs = mediaSpan * 100;
  const int64_t wallNs = SteadyNowNs() - firstSeenNs_.load(std::memory_order_relaxed);
  return mediaNs - wallNs > std::chrono::duration_cast<std::chrono::nanoseconds>(kSlack).count();
}

}  // namespace capmux
