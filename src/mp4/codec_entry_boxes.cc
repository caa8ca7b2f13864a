#include "mp4/codec_entry_boxes.h"

#include <optional>

#include "codecs/av1_config.h"
#include "codecs/hevc_config.h"

namespace capmux {
namespace {

constexpr uint32_t kBoxHeaderSize = 8;
// 'colr' of type 'nclx': primaries, transfer and matrix (16 bits each), then
// full_range_flag and 7 reserved bits.
constexpr uint32_t kNclxColrSize = kBoxHeaderSize + sizeof(uint32_t) + 3 * sizeof(uint16_t) + sizeof(uint8_t);
static_assert(kNclxColrSize == 19);
constexpr uint8_t kFullRangeFlag = 0x80;
constexpr uint32_t kMdcvBoxSize = kBoxHeaderSize + kHevcMasteringDisplaySize;
constexpr uint32_t kClliBoxSize = kBoxHeaderSize + kHevcContentLightLevelSize;
static_assert(kMdcvBoxSize == 32 && kClliBoxSize == 12);

// Transfer characteristics whose pictures need the mastering display and
// content light level to show right: PQ and HLG.
constexpr uint8_t kTransferPq = 16;
constexpr uint8_t kTransferHlg = 18;

void WriteRecordBox(BoxWriter& out, uint32_t type, std::span<const uint8_t> record) {
  FixedBox box(out, type, kBoxHeaderSize + static_cast<uint32_t>(record.size()));
  out.Bytes(record.data(), record.size());
}

void WriteNclxColourBox(BoxWriter& out, uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange) {
  FixedBox colr(out, BoxType("colr"), kNclxColrSize);
  out.FourCC(BoxType("nclx"));
  out.U16(primaries);
  out.U16(transfer);
  out.U16(matrix);
  out.U8(fullRange ? kFullRangeFlag : 0);
}

}  // namespace

void WriteAvcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> avcc) {
  WriteRecordBox(out, BoxType("avcC"), avcc);
}

void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc) {
  WriteRecordBox(out, BoxType("hvcC"), hvcc);
  const std::optional<HevcStreamInfo> info = ParseHevcConfig(hvcc);
  if (!info || !info->colour) return;
  const HevcStreamInfo::Colour& colour = *info->colour;
  WriteNclxColourBox(out, colour.primaries, colour.transfer, colour.matrix, colour.fullRange);
  if (colour.transfer != kTransferPq && colour.transfer != kTransferHlg) return;
  if (info->masteringDisplay) WriteRecordBox(out, BoxType("mdcv"), *info->masteringDisplay);
  if (info->contentLightLevel) WriteRecordBox(out, BoxType("clli"), *info->contentLightLevel);
}

void WriteAv1SampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> av1c) {
  WriteRecordBox(out, BoxType("av1C"), av1c);
  const std::optional<Av1StreamInfo> info = ParseAv1Config(av1c);
  if (!info || !info->colour) return;
  const Av1StreamInfo::Colour& colour = *info->colour;
  WriteNclxColourBox(out, colour.primaries, colour.transfer, colour.matrix, colour.fullRange);
}

void WriteOpusSpecificBox(BoxWriter& out, std::span<const uint8_t> dops) { WriteRecordBox(out, BoxType("dOps"), dops); }

}  // namespace capmux
