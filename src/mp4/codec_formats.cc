#include "mp4/codec_formats.h"

#include "codecs/av1_config.h"
#include "codecs/avc_config.h"
#include "codecs/hevc_config.h"
#include "codecs/in_band_parameter_sets.h"
#include "codecs/nal_units.h"
#include "codecs/opus_config.h"
#include "mp4/codec_entry_boxes.h"

namespace capmux {
namespace {

// The decoder-specific bytes of a kind 2 configuration.
std::span<const uint8_t> DecoderSpecificBytes(const CaptureCodecConfig& config) {
  if (config.kind != kCaptureConfigDecoderSpecific || config.data1 == nullptr || config.size1 <= 0) return {};
  return {config.data1, static_cast<size_t>(config.size1)};
}

// The bytes of the configuration that describes the stream, or none.
std::span<const uint8_t> DescribingBytes(const CaptureCodecConfig* describing) {
  return describing != nullptr ? DecoderSpecificBytes(*describing) : std::span<const uint8_t>();
}

// --- H.264: one SPS and one PPS, apart (kind 1) or in band -------------------

bool AvcDescribedBy(const CaptureCodecConfig& config, const CaptureStreamDesc&) {
  return config.kind == kCaptureConfigH264ParameterSets && config.data2 != nullptr &&
         config.size2 >= static_cast<int32_t>(kMinAvcSpsSize) && config.data1 != nullptr && config.size1 > 0;
}

std::vector<uint8_t> BuildAvcRecord(const CaptureCodecConfig* describing, const CaptureStreamDesc&,
                                    std::span<const uint8_t> keyFrame) {
  if (describing != nullptr) {
    return BuildAvcConfig(describing->data2, static_cast<size_t>(describing->size2), describing->data1,
                          static_cast<size_t>(describing->size1));
  }
  if (keyFrame.empty() || keyFrame.size() > UINT32_MAX) return {};
  SampleBytesInMemory bytes(keyFrame.data(), keyFrame.size());
  const std::optional<ParameterSets> sets = FindInBandParameterSets(static_cast<uint32_t>(keyFrame.size()), bytes);
  if (!sets) return {};
  return BuildAvcConfig(sets->sps.data(), sets->sps.size(), sets->pps.data(), sets->pps.size());
}

// --- HEVC: an hvcC or VPS, SPS and PPS (kind 2), or in band ------------------

bool HevcDescribedBy(const CaptureCodecConfig& config, const CaptureStreamDesc&) {
  return HevcConfigHasParameterSets(DecoderSpecificBytes(config));
}

std::vector<uint8_t> BuildHevcRecord(const CaptureCodecConfig* describing, const CaptureStreamDesc&,
                                     std::span<const uint8_t> keyFrame) {
  return BuildHevcConfig(DescribingBytes(describing), keyFrame);
}

// An IRAP picture (nal_unit_type 16 to 23: BLA, IDR, CRA): where decoding
// can start.
bool HasIrapPicture(const uint8_t* packet, size_t size) {
  constexpr uint8_t kFirstIrap = 16, kLastIrap = 23;
  return AnyNalUnit(packet, size, NalSyntax::kHevc, [](const uint8_t* unit, size_t) {
    const uint8_t type = HevcNalType(unit[0]);
    return type >= kFirstIrap && type <= kLastIrap;
  });
}

// --- AV1: an av1C or a sequence header OBU (kind 2), or in band ---------------

bool Av1DescribedBy(const CaptureCodecConfig& config, const CaptureStreamDesc&) {
  return Av1ConfigHasSequenceHeader(DecoderSpecificBytes(config));
}

std::vector<uint8_t> BuildAv1Record(const CaptureCodecConfig* describing, const CaptureStreamDesc&,
                                    std::span<const uint8_t> keyFrame) {
  return BuildAv1Config(DescribingBytes(describing), keyFrame);
}

// --- Opus: OpusHead or dOps (kind 2), or the default for 1 or 2 channels -----

bool OpusDescribedBy(const CaptureCodecConfig& config, const CaptureStreamDesc& desc) {
  const std::span<const uint8_t> bytes = DecoderSpecificBytes(config);
  return !bytes.empty() && !BuildOpusConfig(bytes, desc.channels).empty();
}

std::vector<uint8_t> BuildOpusRecord(const CaptureCodecConfig* describing, const CaptureStreamDesc& desc,
                                     std::span<const uint8_t>) {
  return BuildOpusConfig(DescribingBytes(describing), desc.channels);
}

constexpr CodecFormat kCodecFormats[] = {
    {AV_CODEC_ID_H264, BoxType("avc1"), SampleForm::kH264NalUnits, true, AvcDescribedBy, BuildAvcRecord,
     WriteAvcSampleEntryBoxes, nullptr},
    // 'hvc1': Apple's players refuse 'hev1'. Its parameter sets are all in
    // the record, and stay in the samples as the encoder sent them.
    {AV_CODEC_ID_HEVC, BoxType("hvc1"), SampleForm::kHevcNalUnits, true, HevcDescribedBy, BuildHevcRecord,
     WriteHevcSampleEntryBoxes, HasIrapPicture},
    {AV_CODEC_ID_AV1, BoxType("av01"), SampleForm::kAv1TemporalUnit, true, Av1DescribedBy, BuildAv1Record,
     WriteAv1SampleEntryBoxes, Av1TemporalUnitHasSequenceHeader},
    {AV_CODEC_ID_OPUS, BoxType("Opus"), SampleForm::kAsGiven, false, OpusDescribedBy, BuildOpusRecord,
     WriteOpusSpecificBox, nullptr},
};

}  // namespace

const CodecFormat* FindCodecFormat(AVCodecID codecId) {
  for (const CodecFormat& row : kCodecFormats) {
    if (row.codecId == codecId) return &row;
  }
  return nullptr;
}

}  // namespace capmux
