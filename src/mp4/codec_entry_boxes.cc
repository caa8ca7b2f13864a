/*
 * Writes the codec boxes that follow a sample entry's fixed fields, chosen in
 * WriteSampleEntryBoxes by the track's codec row. Boxes whose size follows from their fields or a
 * record's length are FixedBox, so debug builds check each one; the 'wave' extension and 'esds'
 * open with BeginBox and are patched at EndBox. 'esds' nests the ES, decoder config,
 * decoder-specific and SL descriptors, each with a four-byte length, and takes its bit rates from
 * ComputeBitRates. HEVC and AV1 records are parsed only to add colour boxes after the record.
 */
#include "mp4/codec_entry_boxes.h"

#include <algorithm>
#include <optional>

#include "codecs/av1_config.h"
#include "codecs/hevc_config.h"
#include "mp4/codec_formats.h"
#include "mp4/codec_tags.h"

namespace capmux {
namespace {

constexpr uint32_t kBoxHeaderSize = 8;
// 'colr' of type 'nclx': primaries, transfer and matrix (16 bits each), then
// full_range_flag and 7 reserved bits.
constexpr uint32_t kNclxColrSize = kBoxHeaderSize + sizeof(uint32_t) + 3 * sizeof(uint16_t) + sizeof(uint8_t);
// 8 + 4 for 'nclx' + 6 for the three codes + 1 = 19.
static_assert(kNclxColrSize == 19);
// full_range_flag is the byte's top bit; the 7 reserved bits below it are written as 0.
constexpr uint8_t kFullRangeFlag = 0x80;
constexpr uint32_t kMdcvBoxSize = kBoxHeaderSize + kHevcMasteringDisplaySize;
constexpr uint32_t kClliBoxSize = kBoxHeaderSize + kHevcContentLightLevelSize;
// These fix the HEVC payloads at 24 and 4 bytes: 32 − 8 and 12 − 8.
static_assert(kMdcvBoxSize == 32 && kClliBoxSize == 12);

// The small boxes of a QuickTime sound description's 'wave' extension.
constexpr uint32_t kFrmaBoxSize = 12, kWaveMp4aBoxSize = 12, kEndaBoxSize = 10, kTerminatorBoxSize = 8;
// 'lpcm' format flags: the byte order.
constexpr uint32_t kLpcmBigEndian = 2;

// MPEG-4 descriptor tags and fixed values.
constexpr uint8_t kEsDescriptorTag = 0x03;
constexpr uint8_t kDecoderConfigTag = 0x04;
constexpr uint8_t kDecoderSpecificInfoTag = 0x05;
constexpr uint8_t kSlConfigTag = 0x06;
constexpr uint8_t kAudioStream = 0x15;   // stream type 5 (audio) << 2 | upstream 0 | reserved 1
constexpr uint8_t kVisualStream = 0x11;  // stream type 4 (visual) << 2 | 1
// The SL config descriptor's only byte, hence its length of 1 in WriteEsdsBox.
constexpr uint8_t kSlPredefinedMp4 = 0x02;

// Transfer characteristics whose pictures need the mastering display and
// content light level to show right: PQ and HLG.
constexpr uint8_t kTransferPq = 16;
constexpr uint8_t kTransferHlg = 18;

// The size is the 8-byte header plus the record, e.g. a 30-byte record makes a 38-byte box; debug
// builds check that exactly the record follows.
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

// The decoder-specific information of an audio track, if it has one.
const CaptureCodecConfig* DecoderSpecificInfo(const Mp4Track& track) {
  const CaptureCodecConfig* config = track.codecConfigRecord();
  // Null for video and for a missing, other-kind or empty record, so only an audio track's 'esds'
  // carries a decoder-specific descriptor.
  if (track.desc.kind != kCaptureStreamAudio || config == nullptr ||
      config->kind != kCaptureConfigDecoderSpecific || config->size1 <= 0) {
    return nullptr;
  }
  return config;
}

// A QuickTime sound description's 'wave' extension: 'frma' naming the
// format (unless originalFormat is 0), what inside writes, the terminator.
template <typename Inside>
void WriteWaveBox(BoxWriter& out, uint32_t originalFormat, Inside&& inside) {
  // Left open until after the terminator, since the size of what inside writes is not known here.
  const int64_t wave = out.BeginBox(BoxType("wave"));
  if (originalFormat != 0) {
    FixedBox frma(out, BoxType("frma"), kFrmaBoxSize);
    out.FourCC(originalFormat);
  }
  inside();
  // A header-only box of type 0 and size 8, written after the contents and before the 'wave' size
  // is patched.
  FixedBox terminator(out, 0, kTerminatorBoxSize);
  out.EndBox(wave);
}

}  // namespace

void WriteSampleEntryBoxes(BoxWriter& out, const Mp4Track& track, uint16_t soundVersion) {
  switch (track.format().entryBoxes) {
    case EntryBoxes::kNone:
      return;
    case EntryBoxes::kAvcC:
      return WriteAvcSampleEntryBoxes(out, track.vosData);
    case EntryBoxes::kHvcC:
      return WriteHevcSampleEntryBoxes(out, track.vosData);
    case EntryBoxes::kAv1C:
      return WriteAv1SampleEntryBoxes(out, track.vosData);
    case EntryBoxes::kDOps:
      return WriteOpusSpecificBox(out, track.vosData);
    case EntryBoxes::kAacWave:
      // 'frma' names codecTag, then a 12-byte 'mp4a' holding the tag again, then 'esds', then the
      // terminator.
      return WriteWaveBox(out, track.codecTag, [&] {
        {
          FixedBox mp4a(out, BoxType("mp4a"), kWaveMp4aBoxSize);
          out.U32(track.codecTag);  // big-endian: reads "a4pm", as QuickTime has always written it
        }
        WriteEsdsBox(out, track);
      });
    case EntryBoxes::kFormatWave:
      return WriteWaveBox(out, track.codecTag, [] {});
    case EntryBoxes::kTerminatorWave:
      return WriteWaveBox(out, 0, [] {});
    case EntryBoxes::kByteOrderWave:
      // Only sound description version 1 carries the byte-order extension; any other version gets
      // no box.
      if (soundVersion != 1) return;
      return WriteWaveBox(out, track.codecTag, [&] {
        // 10 bytes: the header plus a 16-bit flag, 0 when lpcmFlags has the big-endian bit (2).
        FixedBox enda(out, BoxType("enda"), kEndaBoxSize);
        out.U16((track.format().lpcmFlags & kLpcmBigEndian) != 0 ? 0 : 1);  // 1: little-endian
      });
    case EntryBoxes::kEsdsForMpeg4Entries: {
      // Video needs the tag 'mp4v' itself; audio asks the tag table whether its codec maps to
      // 'mp4a'. Any other entry gets no box.
      const bool mpeg4Entry = track.mediaKind == kMediaKindVideo
                                  ? track.codecTag == BoxType("mp4v")
                                  : GetMp4CodecTag(track.codecId, track.mediaKind) == BoxType("mp4a");
      if (mpeg4Entry) WriteEsdsBox(out, track);
      return;
    }
  }
}

// Each of the three high bytes sets 0x80, meaning another follows, and carries 7 bits, e.g. length
// 27 gives 80 80 80 1B. A length of 2^28 or more loses its top bits.
void PutDescriptorHeader(BoxWriter& out, uint8_t tag, uint32_t length) {
  out.U8(tag);
  out.U8(((length >> 21) & 0x7F) | 0x80);
  out.U8(((length >> 14) & 0x7F) | 0x80);
  out.U8(((length >> 7) & 0x7F) | 0x80);
  out.U8(length & 0x7F);
}

// Bits per second from the media timescale: timescale × bytes × 8 / duration, e.g. 1000 ×
// 1,250,000 × 8 / 10,000 = 1,000,000. A zero duration leaves the average 0, so the maximum is the
// declared rate.
TrackBitRates ComputeBitRates(const Mp4Track& track) {
  const uint64_t totalBytes = track.totalBytes();
  uint32_t average = 0;
  if (track.trackDuration() != 0) {
    average = static_cast<uint32_t>(uint64_t{track.timescale} * totalBytes * 8 /
                                    static_cast<uint64_t>(track.trackDuration()));
  }
  const auto declared = static_cast<uint32_t>(track.desc.kind == kCaptureStreamVideo ? track.desc.bitRate : track.desc.audioBitRate);
  return {average, std::max(average, declared)};
}

void WriteEsdsBox(BoxWriter& out, const Mp4Track& track) {
  const CaptureCodecConfig* info = DecoderSpecificInfo(track);
  // The decoder-specific descriptor's 5-byte header plus its payload, e.g. a 2-byte record gives
  // 7.
  const uint32_t infoLength = info != nullptr ? static_cast<uint32_t>(info->size1) + 5 : 0;
  const TrackBitRates rates = ComputeBitRates(track);

  const int64_t esds = out.BeginFullBox(BoxType("esds"), 0, 0);
  // 27 = ES_ID and flags (3) + the decoder config descriptor with its header (5 + 13) + the SL
  // descriptor with its header (5 + 1), before infoLength.
  PutDescriptorHeader(out, kEsDescriptorTag, 27 + infoLength);
  out.U16(track.trackId);  // ES_ID
  out.U8(0);               // no dependencies, URL or OCR stream
  // 13 = object type, stream type, 24-bit buffer size, maximum and average rates: 1 + 1 + 3 + 4 +
  // 4.
  PutDescriptorHeader(out, kDecoderConfigTag, 13 + infoLength);
  out.U8(Mp4ObjectType(track.codecId));
  out.U8(track.desc.kind == kCaptureStreamAudio ? kAudioStream : kVisualStream);
  out.U24(0);  // buffer size
  out.U32(rates.maximum);
  out.U32(rates.average);
  if (info != nullptr) {
    PutDescriptorHeader(out, kDecoderSpecificInfoTag, static_cast<uint32_t>(info->size1));
    out.Bytes(info->data1, static_cast<size_t>(info->size1));
  }
  PutDescriptorHeader(out, kSlConfigTag, 1);
  out.U8(kSlPredefinedMp4);
  // The box comes to 12 bytes of header, version and flags plus 5 + 27 + infoLength for the ES
  // descriptor.
  out.EndBox(esds);
}

void WriteAvcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> avcc) {
  WriteRecordBox(out, BoxType("avcC"), avcc);
}

void WriteHevcSampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> hvcc) {
  WriteRecordBox(out, BoxType("hvcC"), hvcc);
  // Parsed only for colour; the 'hvcC' record has already been written whatever the parse gives.
  const std::optional<HevcStreamInfo> info = ParseHevcConfig(hvcc);
  if (!info || !info->colour) return;
  const HevcStreamInfo::Colour& colour = *info->colour;
  WriteNclxColourBox(out, colour.primaries, colour.transfer, colour.matrix, colour.fullRange);
  // 'mdcv' and 'clli' follow 'colr' only for PQ (16) or HLG (18), each only when the parse found
  // it.
  if (colour.transfer != kTransferPq && colour.transfer != kTransferHlg) return;
  if (info->masteringDisplay) WriteRecordBox(out, BoxType("mdcv"), *info->masteringDisplay);
  if (info->contentLightLevel) WriteRecordBox(out, BoxType("clli"), *info->contentLightLevel);
}

void WriteAv1SampleEntryBoxes(BoxWriter& out, std::span<const uint8_t> av1c) {
  WriteRecordBox(out, BoxType("av1C"), av1c);
  const std::optional<Av1StreamInfo> info = ParseAv1Config(av1c);
  // No colour description, or a record the parser refuses, leaves 'av1C' alone.
  if (!info || !info->colour) return;
  const Av1StreamInfo::Colour& colour = *info->colour;
  WriteNclxColourBox(out, colour.primaries, colour.transfer, colour.matrix, colour.fullRange);
}

// A plain box: the 8-byte header and the payload as given.
void WriteOpusSpecificBox(BoxWriter& out, std::span<const uint8_t> dops) { WriteRecordBox(out, BoxType("dOps"), dops); }

}  // namespace capmux
