/*
 * writeOpusSpecificBox copies the given payload verbatim into a 'dOps' box; the building, parsing
 * and packet helpers return empty, absent, zero or true whatever their input.
 */
#include "mp4/opus_config.h"

namespace capmux {

std::vector<uint8_t> BuildOpusConfig(std::span<const uint8_t>, uint32_t) { return {}; }
std::optional<OpusStreamInfo> ParseOpusConfig(std::span<const uint8_t>) { return std::nullopt; }
void WriteOpusSpecificBox(BoxWriter& out, std::span<const uint8_t> dops) {
  const int64_t box = out.BeginBox(BoxType("dOps"));
  out.Bytes(dops.data(), dops.size());
  out.EndBox(box);
}
uint32_t OpusPacketSamples(const uint8_t*, size_t) { return 0; }
bool CouldBeStoredOpusPacket(uint32_t, SampleBytes&) { return true; }

}  // namespace capmux
