/*
 * Draws the synthetic screen procedurally, with each pixel a pure function of frame index and
 * position. WindowAt is shared with the input events, so the pointer follows the window.
 */
#include "synth/test_picture.h"

#include <algorithm>
#include <cstddef>

namespace capmux::synth {

namespace {

constexpr int kTitleHeight = 8;

// Bounces back and forth rather than wrapping, so motion stays small per frame.
int Bounce(int t, int span) {
  // With span 10, t = 13 gives m = 13 and position 7, heading back toward 0.
  const int m = t % (2 * span);
  return m < span ? m : 2 * span - m;
}

// 12-pixel lines, glyphs 5 px wide with 1 px gaps, words of varying length
// separated by blanks.
bool TextInk(int px, int py) {
  const int line = py / 12, row = py % 12;
  // Only rows 3 to 9 of each 12-pixel line carry ink.
  if (row < 3 || row > 9) return false;
  const int cell = px / 6, col = px % 6;
  if (col == 5) return false;
  // A hash of the line and of the 5-cell word picks whole words to leave blank.
  const unsigned h = static_cast<unsigned>(line * 7919 + (cell / 5) * 104729);
  if ((h % 7) == 0 || (cell % 5) == 4) return false;  // word gaps
  return ((col + row + cell) % 3) != 0;
}

}  // namespace

WindowRect WindowAt(int index, int width, int height) {
  WindowRect w;
  w.width = std::max(width / 3, 16);
  w.height = std::max(height / 3, 16);
  const int spanX = std::max(width - w.width, 1), spanY = std::max(height - w.height, 1);
  // x moves 4 pixels and y 2 pixels per frame; clearing bit 0 keeps the window on the 2x2 chroma
  // grid.
  w.x = Bounce(index * 4, spanX) & ~1;
  w.y = Bounce(index * 2, spanY) & ~1;
  return w;
}

void DrawTestPicture(int index, int width, int height, uint8_t* y, int yStride, uint8_t* u, int uStride,
                     uint8_t* v, int vStride) {
  const WindowRect win = WindowAt(index, width, height);
  auto inWindow = [&](int px, int py) {
    return px >= win.x && px < win.x + win.width && py >= win.y && py < win.y + win.height;
  };

  for (int py = 0; py < height; ++py) {
    uint8_t* row = y + static_cast<ptrdiff_t>(py) * yStride;
    for (int px = 0; px < width; ++px) {
      uint8_t luma = TextInk(px, py) ? 40 : 225;
      // Inside the window, text is drawn relative to its corner, so the text moves along with it.
      if (inWindow(px, py)) {
        const bool border =
            px == win.x || px == win.x + win.width - 1 || py == win.y || py == win.y + win.height - 1;
        if (border) luma = 60;
        else if (py < win.y + kTitleHeight) luma = 90;
        else luma = TextInk(px - win.x, py - win.y) ? 30 : 250;
      }
      row[px] = luma;
    }
  }
  for (int cy = 0; cy < height / 2; ++cy) {
    uint8_t* ur = u + static_cast<ptrdiff_t>(cy) * uStride;
    uint8_t* vr = v + static_cast<ptrdiff_t>(cy) * vStride;
    for (int cx = 0; cx < width / 2; ++cx) {
      const int px = cx * 2, py = cy * 2;
      // Each chroma sample takes the top-left pixel of its 2x2 block; with an even win.y and an
      // 8-pixel title, the tint covers whole blocks.
      const bool title = inWindow(px, py) && py < win.y + kTitleHeight;
      ur[cx] = title ? 190 : 128;
      vr[cx] = title ? 100 : 128;
    }
  }
}

}  // namespace capmux::synth
