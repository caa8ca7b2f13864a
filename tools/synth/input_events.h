// The synthetic user of the synthetic screen: keyboard, mouse and marker
// events as a capture host records them for an 'SMP4' recording. Payloads are
// little-endian:
//
//   'keyb'  8 bytes   u32 key code (Windows virtual key: a letter's upper-case
//                     ASCII, 0x20 for space), u32 state (1 = down, 0 = up)
//   'mice'  12 bytes  i32 x, i32 y (pixels from the top left), u32 buttons
//                     (bit 0 = left button held)
//   'mark'  n bytes   UTF-8 label without terminator, "marker N" (N from 1)
//
// Every 100 ms the pointer reports where it drags the window, by the middle
// of its title bar, left button held. Every 250 ms a key of "CAPMUX " goes
// down and 100 ms later up again. Every 2 s, from 0, a marker.
#ifndef CAPMUX_TOOLS_SYNTH_INPUT_EVENTS_H_
#define CAPMUX_TOOLS_SYNTH_INPUT_EVENTS_H_

#include <cstdint>
#include <vector>

namespace capmux::synth {

enum class EventKind { kKeyboard, kMouse, kMarker };

struct InputEvent {
  EventKind kind = EventKind::kMarker;
  int64_t pts = 0;  // 100-ns units
  std::vector<uint8_t> payload;
};

// The events before `durationTicks` for a screen of width x height at `fps`,
// in time order (keyboard before mouse before marker at equal times).
std::vector<InputEvent> SyntheticEvents(int width, int height, int fps, int64_t durationTicks);

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_INPUT_EVENTS_H_
