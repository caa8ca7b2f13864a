// A one-line progress bar on standard error, drawn only when both standard
// output and standard error are terminals (so logs and pipes stay clean),
// and redrawn at most ten times a second.
#ifndef CAPMUX_TOOLS_CAPMUX_PROGRESS_H_
#define CAPMUX_TOOLS_CAPMUX_PROGRESS_H_

#include <chrono>
#include <string>

namespace capmux::tool {

class ProgressBar {
 public:
  // `total` in seconds of media; `label` goes in front of the bar.
  ProgressBar(std::string label, double total);
  // Clears the line if anything was drawn.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(double done);

 private:
  std::string label_;
  double total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_PROGRESS_H_
