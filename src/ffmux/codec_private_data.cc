/*
 * Builds FFmpeg extradata for a stream. SetExtradata swaps in a zero-padded copy, and
 * SetH264Extradata joins a configuration's two parameter sets in Annex B form before passing them
 * on.
 */
#include "ffmux/codec_private_data.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/mem.h>
}

namespace capmux {

void SetExtradata(AVCodecParameters* parameters, const uint8_t* data, size_t size) {
  // The old buffer is freed first, so size 0 or a failed allocation leaves the stream with no
  // extradata at all.
  av_freep(&parameters->extradata);
  parameters->extradata_size = 0;
  if (size == 0) return;
  auto* copy = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (copy == nullptr) return;
  std::memcpy(copy, data, size);
  parameters->extradata = copy;
  parameters->extradata_size = static_cast<int>(size);
}

int SetH264Extradata(AVCodecParameters* parameters, const CaptureCodecConfig& config) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::vector<uint8_t> annexB(kStartCode, kStartCode + 4);
  annexB.insert(annexB.end(), config.data1, config.data1 + config.size1);
  annexB.insert(annexB.end(), kStartCode, kStartCode + 4);
  annexB.insert(annexB.end(), config.data2, config.data2 + config.size2);
  SetExtradata(parameters, annexB.data(), annexB.size());
  return static_cast<int>(annexB.size());
}

}  // namespace capmux
