/*
 * Reads the fixed part of an ADTS frame header into its header length and the two-byte
 * AudioSpecificConfig that an MP4 sample entry carries once instead.
 */
#include "adts.h"

namespace capmux::tool {

std::optional<AdtsHeader> ParseAdtsHeader(std::span<const uint8_t> frame) {
  // syncword (12) ID (1) layer (2) protection_absent (1) | profile (2)
  // sampling_frequency_index (4) private (1) channel_configuration (3) ...
  // frame_length (13) buffer_fullness (11) number_of_raw_data_blocks (2)
  if (frame.size() < 7 || frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0) return std::nullopt;
  AdtsHeader header;
  // With protection_absent set no CRC follows, so the header is 7 bytes; when it is clear a 2-byte
  // CRC makes it 9.
  header.size = (frame[1] & 1) ? 7 : 9;
  const unsigned profile = frame[2] >> 6;
  const unsigned frequencyIndex = (frame[2] >> 2) & 0xF;
  const unsigned channels = ((frame[2] & 1) << 2) | (frame[3] >> 6);
  const size_t frameLength = ((frame[3] & 3u) << 11) | (frame[4] << 3) | (frame[5] >> 5);
  const unsigned blocks = frame[6] & 3;
  // Indexes 13 and 14 are reserved and 15 would need an explicit rate the header cannot hold; a
  // nonzero block count means more than one raw block per frame.
  if (frequencyIndex > 12 || blocks != 0 || frameLength < header.size || frame.size() < header.size) return std::nullopt;
  // audioObjectType (5) samplingFrequencyIndex (4) channelConfiguration (4) 0 (3)
  const unsigned config = ((profile + 1) << 11) | (frequencyIndex << 7) | (channels << 3);
  // Example: LC (profile 1), index 3 and 2 channels give (2<<11)|(3<<7)|(2<<3) = 0x1190, the bytes
  // 0x11 0x90.
  header.audioSpecificConfig = {static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
  return header;
}

}  // namespace capmux::tool
