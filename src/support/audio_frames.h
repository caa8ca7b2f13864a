// Splitting an audio packet into its frames, shared by both muxers' intake.
// With a frame-size list (a count n, then n sizes) the payload is the n frames
// back to back; without one it is a single frame of audioSize bytes. Frame i
// is stamped pts + i * d, where d = duration / n rounded to 32 bits and the
// product i * d wraps in 32 bits, in 100-ns units.
#ifndef CAPMUX_SUPPORT_AUDIO_FRAMES_H_
#define CAPMUX_SUPPORT_AUDIO_FRAMES_H_

#include <cstdint>
#include <limits>

#include "capture/capmux.h"
#include "support/wrapping_math.h"

namespace capmux {

// A double truncated to 32 bits the way the processor does it: values out of
// range (and NaN) become INT32_MIN instead of undefined behaviour.
inline int32_t TruncateToInt32(double value) {
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

// Calls emit(data, size, time) for every frame with a size above 0. A frame
// of size 0 or less does not move the offset of the frames after it, so the
// frames read stay inside the payload the sizes describe.
template <typename Emit>
void ForEachAudioFrame(const CapturePacket& packet, const uint32_t* frameSizeList, Emit&& emit) {
  const uint32_t frameCount = frameSizeList != nullptr ? frameSizeList[0] : 1;
  if (frameCount == 0 || packet.audioData == nullptr) return;
  const int32_t step = TruncateToInt32(static_cast<double>(packet.duration) / frameCount + 0.5);
  const uint8_t* frame = packet.audioData;
  for (uint32_t i = 0; i < frameCount; ++i) {
    const int32_t size = frameSizeList != nullptr ? static_cast<int32_t>(frameSizeList[i + 1]) : packet.audioSize;
    if (size <= 0) continue;
    const auto offset = static_cast<int32_t>(i * static_cast<uint32_t>(step));
    emit(frame, size, WrappingAdd(packet.pts, offset));
    frame += size;
  }
}

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_AUDIO_FRAMES_H_
