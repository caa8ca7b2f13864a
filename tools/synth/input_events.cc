/*
 * Builds the synthetic event list in three passes (keys, pointer, markers), each stepping by its
 * own period up to the duration, then orders the events by time.
 */
#include "synth/input_events.h"

#include <algorithm>
#include <string>

#include "synth/packet.h"
#include "synth/test_picture.h"

namespace capmux::synth {

namespace {

constexpr int64_t kMs = kTicksPerSecond / 1000;
constexpr int64_t kMouseEvery = 100 * kMs;
constexpr int64_t kKeyEvery = 250 * kMs;
constexpr int64_t kKeyHeld = 100 * kMs;
constexpr int64_t kMarkerEvery = 2000 * kMs;
constexpr char kTyped[] = "CAPMUX ";

void PutLe(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<InputEvent> SyntheticEvents(int width, int height, int fps, int64_t durationTicks) {
  std::vector<InputEvent> events;
  // For a 1 s duration, keys go down at 0, 250, 500 and 750 ms as C, A, P and M; the - 1 drops the
  // string's terminator.
  for (int64_t t = 0, n = 0; t < durationTicks; t += kKeyEvery, ++n) {
    const auto key = static_cast<uint32_t>(kTyped[n % (sizeof(kTyped) - 1)]);
    for (const auto& [at, state] : {std::pair{t, 1u}, std::pair{t + kKeyHeld, 0u}}) {
      // An up event past the end is dropped, so the last key may stay down.
      if (at >= durationTicks) continue;
      InputEvent e{EventKind::kKeyboard, at, {}};
      PutLe(e.payload, key);
      PutLe(e.payload, state);
      events.push_back(std::move(e));
    }
  }
  for (int64_t t = 0; t < durationTicks; t += kMouseEvery) {
    // This is the frame shown at time t: 100 ms at 30 fps is 1,000,000 * 30 / 10,000,000 = frame
    // 3.
    const int frame = static_cast<int>(t * fps / kTicksPerSecond);
    const WindowRect win = WindowAt(frame, width, height);
    InputEvent e{EventKind::kMouse, t, {}};
    PutLe(e.payload, static_cast<uint32_t>(win.x + win.width / 2));
    PutLe(e.payload, static_cast<uint32_t>(win.y + 4));
    PutLe(e.payload, 1);
    events.push_back(std::move(e));
  }
  for (int64_t t = 0, n = 1; t < durationTicks; t += kMarkerEvery, ++n) {
    const std::string label = "marker " + std::to_string(n);
    events.push_back({EventKind::kMarker, t, {label.begin(), label.end()}});
  }
  // A stable sort keeps the passes' order at equal times, e.g. the key-up and the pointer report
  // that both fall at 100 ms.
  std::stable_sort(events.begin(), events.end(),
                   [](const InputEvent& a, const InputEvent& b) { return a.pts < b.pts; });
  return events;
}

}  // namespace capmux::synth
