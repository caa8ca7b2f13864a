// Stream descriptions for tests.
#ifndef CAPMUX_TESTS_STREAM_DESCS_H_
#define CAPMUX_TESTS_STREAM_DESCS_H_

#include "capture/capmux.h"

namespace capmux::testing {

// Copies exactly the first four characters and adds a terminator, so the argument must have at
// least four.
inline uint32_t FourCC(const char* code) {
  return CaptureFourCC({code[0], code[1], code[2], code[3], 0});
}

// The bit rate is fixed at 2000000 whatever the size or frame rate.
inline CaptureStreamDesc VideoDesc(const char* fourcc, uint32_t width, uint32_t height,
                                   double frameRate = 30) {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamVideo;
  desc.fourcc = FourCC(fourcc);
  desc.width = width;
  desc.height = height;
  desc.frameRate = frameRate;
  desc.bitRate = 2000000;
  return desc;
}

inline CaptureStreamDesc AudioDesc(const char* fourcc, uint32_t sampleRate, uint32_t channels) {
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamAudio;
  // Audio keeps its code in audioFourcc, leaving fourcc zero.
  desc.audioFourcc = FourCC(fourcc);
  desc.sampleRate = sampleRate;
  desc.channels = channels;
  desc.audioBitRate = 128000;
  return desc;
}

inline CaptureStreamDesc EventDesc(const char* type) {
  // Value-initialised, so every field but kind and fourcc stays zero.
  CaptureStreamDesc desc{};
  desc.kind = kCaptureStreamEvents;
  desc.fourcc = FourCC(type);
  return desc;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_STREAM_DESCS_H_
