// The synthetic screen: a light desktop with lines of dark "text" and a
// window with a blue title bar drifting across it -- mostly static content
// with one moving region, like a real screen recording.
#ifndef CAPMUX_TOOLS_SYNTH_TEST_PICTURE_H_
#define CAPMUX_TOOLS_SYNTH_TEST_PICTURE_H_

#include <cstdint>

namespace capmux::synth {

// Where the window sits in frame `index` (even coordinates).
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};
WindowRect WindowAt(int index, int width, int height);

// Renders frame `index` as yuv420p into the given planes (strides in bytes).
// Width and height must be even. The same arguments give the same pixels.
void DrawTestPicture(int index, int width, int height, uint8_t* y, int yStride, uint8_t* u, int uStride,
                     uint8_t* v, int vStride);

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_TEST_PICTURE_H_
