#include "mp4/hevc_config.h"

namespace capmux {

bool HevcConfigHasParameterSets(std::span<const uint8_t>) { return false; }
std::vector<uint8_t> BuildHevcConfig(std::span<const uint8_t>, std::span<const uint8_t>) { return {}; }
std::optional<HevcStreamInfo> ParseHevcConfig(std::span<const uint8_t>) { return std::nullopt; }
void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc) {
  const int64_t box = out.BeginBox(BoxType("hvcC"));
  out.Bytes(hvcc.data(), hvcc.size());
  out.EndBox(box);
}

}  // namespace capmux
