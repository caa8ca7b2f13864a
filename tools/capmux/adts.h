// ADTS, the framing of raw AAC streams (.aac files, MPEG-TS): each frame
// carries a small header that holds what an AudioSpecificConfig says once.
#ifndef CAPMUX_TOOLS_CAPMUX_ADTS_H_
#define CAPMUX_TOOLS_CAPMUX_ADTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capmux::tool {

struct AdtsHeader {
  size_t size = 7;  // 9 with a CRC
  // The 2-byte AudioSpecificConfig the header amounts to.
  std::vector<uint8_t> audioSpecificConfig;
};

// nullopt unless `frame` starts with an ADTS header of one raw data block.
std::optional<AdtsHeader> ParseAdtsHeader(std::span<const uint8_t> frame);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_ADTS_H_
