// Opus in MP4: the 'dOps' box of an 'Opus' sample entry (Opus in ISOBMFF,
// opus-codec.org), whose pre-skip the track's edit list skips, and the
// pre-roll a reader decodes before a seek point.
#ifndef CAPMUX_CODECS_OPUS_CONFIG_H_
#define CAPMUX_CODECS_OPUS_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/sample_bytes.h"

namespace capmux {

// Opus is always decoded at 48 kHz; its track counts in those samples.
constexpr uint32_t kOpusTimescale = 48'000;
// What a decoder needs before a seek point to converge: 80 ms.
constexpr uint32_t kOpusPreRollSamples = 3'840;

// The dOps payload (what follows the box's header): from hostConfig when
// given, an OpusHead ("OpusHead", as FFmpeg's extradata, little-endian) or
// a dOps payload (version 0, big-endian); otherwise the default of
// libopus's encoder for channels: input rate 48,000, gain 0, its pre-skip
// (312), and for 1 or 2 channels mapping family 0, for 3 to 8 family 1 in
// the streams and Vorbis channel order its surround encoder makes. channels
// counts only then: a config's own count wins. An OpusHead may have bytes
// after its fields (later minor versions); a dOps payload may not. Empty
// when hostConfig is neither, or no config is given for more than 8
// channels: nothing says how such a stream is laid out.
std::vector<uint8_t> BuildOpusConfig(std::span<const uint8_t> hostConfig, uint32_t channels);

struct OpusStreamInfo {
  uint8_t channels = 0;
  uint16_t preSkip = 0;
  uint32_t inputSampleRate = 0;
  int16_t outputGain = 0;
  uint8_t mappingFamily = 0;
  uint8_t streamCount = 0;  // the Opus streams of each packet: 1 in mapping family 0
};

// Null when dops is not a dOps payload.
std::optional<OpusStreamInfo> ParseOpusConfig(std::span<const uint8_t> dops);

// The 48 kHz samples of one Opus packet (RFC 6716, 3.1) of a stream of
// streams Opus streams, 0 when the packet is malformed. A multistream
// packet (mapping families 1 and up) holds one packet per stream, all but
// the last self-delimited (RFC 6716, Appendix B), all of one duration.
uint32_t OpusPacketSamples(const uint8_t* data, size_t size, uint32_t streams = 1);

// The Opus streams of each packet of the stream hostConfig describes, or
// else the default for channels (as the track's dOps is built), 0 when
// neither describes one.
uint32_t OpusStreamCount(std::span<const uint8_t> hostConfig, uint32_t channels);

// Whether size bytes read through bytes could be a stored Opus packet of a
// stream of streams Opus streams: a packet whose every stream's packet
// follows RFC 6716's framing rules (3.4, R1 to R7, and Appendix B), and
// that is not zeros from its second byte on. A packet of no bytes could:
// packets are stored as given, and nothing of it can have been lost.
bool CouldBeStoredOpusPacket(uint32_t size, SampleBytes& bytes, uint32_t streams);

}  // namespace capmux

#endif  // CAPMUX_CODECS_OPUS_CONFIG_H_
