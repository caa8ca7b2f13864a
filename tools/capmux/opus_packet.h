// What an Opus packet's table-of-contents byte says of its length, for
// containers that give Opus packets no duration (Matroska's SimpleBlocks).
#ifndef CAPMUX_TOOLS_CAPMUX_OPUS_PACKET_H_
#define CAPMUX_TOOLS_CAPMUX_OPUS_PACKET_H_

#include <cstdint>
#include <span>

namespace capmux::tool {

// Opus always decodes at 48 kHz.
constexpr int kOpusSampleRate = 48000;

// The 48 kHz samples of one Opus packet (frame size times frame count,
// RFC 6716 section 3.1); 0 when it is empty, its frame count byte is
// missing, or it would last more than 120 ms.
int OpusPacketSamples(std::span<const uint8_t> packet);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_OPUS_PACKET_H_
