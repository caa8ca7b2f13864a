/*
 * Draws a one-line progress bar on stderr, and only when both output streams are terminals. Update
 * redraws at most every 100 ms, overwriting the line after a carriage return, and the destructor
 * erases the line if anything was drawn.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "platform.h"

namespace capmux::tool {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

ProgressBar::ProgressBar(std::string label, double total)
    : label_(std::move(label)), total_(total), enabled_(OutputIsTerminal()) {}

ProgressBar::~ProgressBar() {
  // The carriage return and erase-to-end-of-line leave the cursor at the start of an empty line.
  if (drawn_) std::fputs("\r\033[K", stderr);
}

void ProgressBar::Update(double done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw is never held back. A later call within 100 ms of the last draw is dropped, so
  // the final value may not appear.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  drawn_ = true;
  // A total of 0 or less shows an empty bar at 0%, and done beyond total shows 100%. For done 7.5
  // of a total of 30 the fraction is 0.25, giving 7 of 30 marks and 25%.
  const double fraction = total_ > 0 ? std::clamp(done / total_, 0.0, 1.0) : 0.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f / %.1f s", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), done, total_);
  std::fflush(stderr);
}

}  // namespace capmux::tool
