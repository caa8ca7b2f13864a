/*
 * Handles AV1 samples as they come: each sample is one chunk, no sequence header is ever found,
 * the built configuration is empty, parsing yields no stream information and every sample counts
 * as storable; only 'av1C' writes bytes, the given record.
 */
#include "mp4/av1_config.h"

namespace capmux {

size_t ForEachAv1SampleChunk(const uint8_t* data, size_t size,
                             const std::function<void(const uint8_t*, size_t)>& sink) {
  sink(data, size);
  return size;
}
bool Av1ConfigHasSequenceHeader(std::span<const uint8_t>) { return false; }
std::vector<uint8_t> BuildAv1Config(std::span<const uint8_t>, std::span<const uint8_t>) { return {}; }
std::optional<Av1StreamInfo> ParseAv1Config(std::span<const uint8_t>) { return std::nullopt; }
void WriteAv1SampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> av1c) {
  const int64_t box = out.BeginBox(BoxType("av1C"));
  out.Bytes(av1c.data(), av1c.size());
  out.EndBox(box);
}
bool CouldBeStoredAv1Sample(uint32_t, SampleBytes&) { return true; }

}  // namespace capmux
