#include "opus_packet.h"

namespace capmux::tool {

namespace {

constexpr int kMaxPacketSamples = 5760;  // 120 ms

// Samples of one frame of configuration `config` (the TOC's top 5 bits):
// SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT 2.5/5/10/20 ms.
int FrameSamples(int config) {
  static constexpr int kSilk[] = {480, 960, 1920, 2880};
  static constexpr int kHybrid[] = {480, 960};
  static constexpr int kCelt[] = {120, 240, 480, 960};
  if (config < 12) return kSilk[config % 4];
  if (config < 16) return kHybrid[config % 2];
  return kCelt[config % 4];
}

}  // namespace

int OpusPacketSamples(std::span<const uint8_t> packet) {
  if (packet.empty()) return 0;
  const int toc = packet[0];
  int frames = 0;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:  // an arbitrary count, in the next byte
      if (packet.size() < 2) return 0;
      frames = packet[1] & 0x3f;
  }
  const int samples = frames * FrameSamples(toc >> 3);
  return samples <= kMaxPacketSamples ? samples : 0;
}

}  // namespace capmux::tool
