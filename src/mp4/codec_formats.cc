#include "mp4/codec_formats.h"

#include "codecs/av1_config.h"
#include "codecs/avc_config.h"
#include "codecs/hevc_config.h"
#include "codecs/in_band_parameter_sets.h"
#include "codecs/nal_units.h"
#include "codecs/opus_config.h"
#include "mp4/box_writer.h"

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

// What a packet of a codec holds, in track units.
uint32_t OpusPacketDuration(std::span<const uint8_t> packet, std::span<const uint8_t> config, uint32_t channels) {
  const uint32_t streams = OpusStreamCount(config, channels);
  return OpusPacketSamples(packet.data(), packet.size(), streams > 0 ? streams : 1);
}

int64_t OpusDecoderDelay(std::span<const uint8_t> dops) {
  const std::optional<OpusStreamInfo> info = ParseOpusConfig(dops);
  return info ? info->preSkip : 0;
}

// --- AAC: an AudioSpecificConfig (kind 2); frames of 1,024 samples ----------

constexpr uint32_t kAacFrameSamples = 1024;

uint32_t AacPacketDuration(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t) { return kAacFrameSamples; }

// --- The stored-sample checks -------------------------------------------------

StoredSampleCheck H264Check(std::span<const uint8_t>, uint32_t) { return StoredSampleKind::kH264; }
StoredSampleCheck HevcCheck(std::span<const uint8_t>, uint32_t) { return StoredSampleKind::kHevc; }
StoredSampleCheck Av1Check(std::span<const uint8_t>, uint32_t) { return StoredSampleKind::kAv1; }
StoredSampleCheck JpegCheck(std::span<const uint8_t>, uint32_t) { return StoredSampleKind::kJpeg; }
StoredSampleCheck AacCheck(std::span<const uint8_t> config, uint32_t) { return AacStoredSampleCheck(config); }

// --- The rows -------------------------------------------------------------------

// QuickTime's sample entry defaults: the quality of compressed video, the
// sample size field of 16-bit sound.
constexpr uint32_t kCompressedQuality = 512;
constexpr uint32_t kRawTemporalQuality = 0, kRawSpatialQuality = 1024;
constexpr uint16_t kSampleBits16 = 16, kSampleBits8 = 8;

// 'lpcm' format flags.
constexpr uint32_t kLpcmFloat = 1, kLpcmBigEndian = 2, kLpcmSignedInteger = 4, kLpcmPacked = 8;
constexpr uint32_t kSignedLittle = kLpcmSignedInteger | kLpcmPacked;
constexpr uint32_t kSignedBig = kLpcmBigEndian | kLpcmSignedInteger | kLpcmPacked;
constexpr uint32_t kUnsignedBig = kLpcmBigEndian | kLpcmPacked;
constexpr uint32_t kFloatLittle = kLpcmFloat | kLpcmPacked;
constexpr uint32_t kFloatBig = kLpcmFloat | kLpcmBigEndian | kLpcmPacked;

constexpr CodecFormat VideoRow(AVCodecID codec, uint32_t entryType, SampleForm form, bool recordFromKeyFrame,
                               bool (*describedBy)(const CaptureCodecConfig&, const CaptureStreamDesc&),
                               std::vector<uint8_t> (*buildRecord)(const CaptureCodecConfig*, const CaptureStreamDesc&,
                                                                   std::span<const uint8_t>),
                               EntryBoxes entryBoxes, bool (*canStartDecoding)(const uint8_t*, size_t),
                               StoredSampleCheck (*check)(std::span<const uint8_t>, uint32_t)) {
  return {codec,        entryType, form, 0, recordFromKeyFrame, describedBy, buildRecord, entryBoxes,
          kCompressedQuality, kCompressedQuality, 0, 0, kSampleBits16, 0, canStartDecoding, 0, nullptr, check,
          nullptr};
}

// Compressed sound of version 0, or version 1 with samplesPerPacket.
constexpr CodecFormat SoundRow(AVCodecID codec, EntryBoxes entryBoxes,
                               uint16_t version = 0, uint32_t samplesPerPacket = 0) {
  return {codec, 0, SampleForm::kAsGiven, 0, false, nullptr, nullptr, entryBoxes, 0, 0, version, samplesPerPacket,
          kSampleBits16, 0, nullptr, 0, nullptr, nullptr, nullptr};
}

// Uncompressed sound: its frames are the samples. 24 bits and more take
// version 1, a frame a packet, and say their byte order.
constexpr CodecFormat PcmRow(AVCodecID codec, uint32_t lpcmFlags, bool wide = false, uint16_t sampleBits = kSampleBits16) {
  const EntryBoxes entryBoxes = wide ? EntryBoxes::kByteOrderWave : EntryBoxes::kNone;
  return {codec, 0, SampleForm::kAsGiven, 0, false, nullptr, nullptr, entryBoxes, 0, 0,
          static_cast<uint16_t>(wide ? 1 : 0), wide ? 1u : 0u, sampleBits, lpcmFlags, nullptr, 0, nullptr, nullptr,
          nullptr};
}

constexpr CodecFormat kTagTableRow = {AV_CODEC_ID_NONE, 0, SampleForm::kAsGiven, 0, false, nullptr, nullptr,
                                      EntryBoxes::kEsdsForMpeg4Entries, kCompressedQuality, kCompressedQuality, 0, 0,
                                      kSampleBits16, 0, nullptr, 0, nullptr, nullptr, nullptr};

constexpr CodecFormat kCodecFormats[] = {
    // Video.
    VideoRow(AV_CODEC_ID_H264, BoxType("avc1"), SampleForm::kH264NalUnits, true, AvcDescribedBy, BuildAvcRecord,
             EntryBoxes::kAvcC, nullptr, H264Check),
    // 'hvc1': Apple's players refuse 'hev1'. Its parameter sets are all in
    // the record, and stay in the samples as the encoder sent them.
    VideoRow(AV_CODEC_ID_HEVC, BoxType("hvc1"), SampleForm::kHevcNalUnits, true, HevcDescribedBy, BuildHevcRecord,
             EntryBoxes::kHvcC, HasIrapPicture, HevcCheck),
    VideoRow(AV_CODEC_ID_AV1, BoxType("av01"), SampleForm::kAv1TemporalUnit, true, Av1DescribedBy, BuildAv1Record,
             EntryBoxes::kAv1C, Av1TemporalUnitHasSequenceHeader, Av1Check),
    VideoRow(AV_CODEC_ID_MJPEG, 0, SampleForm::kAsGiven, false, nullptr, nullptr, EntryBoxes::kNone, nullptr, JpegCheck),
    {AV_CODEC_ID_RAWVIDEO, 0, SampleForm::kAsGiven, 0, false, nullptr, nullptr, EntryBoxes::kNone, kRawTemporalQuality,
     kRawSpatialQuality, 0, 0, kSampleBits16, 0, nullptr, 0, nullptr, nullptr, nullptr},

    // Compressed sound. Opus counts at 48 kHz whatever the host's rate, and
    // decodes 80 ms before a seek point to converge.
    {AV_CODEC_ID_OPUS, BoxType("Opus"), SampleForm::kAsGiven, kOpusTimescale, false, OpusDescribedBy,
     BuildOpusRecord, EntryBoxes::kDOps, 0, 0, 0, 0, kSampleBits16, 0, nullptr, kOpusPreRollSamples, OpusDecoderDelay,
     OpusStoredSampleCheck, OpusPacketDuration},
    {AV_CODEC_ID_AAC, 0, SampleForm::kAsGiven, 0, false, nullptr, nullptr, EntryBoxes::kAacWave, 0, 0, 1,
     kAacFrameSamples,
     kSampleBits16, 0, nullptr, 0, nullptr, AacCheck, AacPacketDuration},
    SoundRow(AV_CODEC_ID_AC3, EntryBoxes::kFormatWave),
    SoundRow(AV_CODEC_ID_ALAC, EntryBoxes::kFormatWave),
    SoundRow(AV_CODEC_ID_AMR_NB, EntryBoxes::kFormatWave),
    SoundRow(AV_CODEC_ID_ADPCM_MS, EntryBoxes::kFormatWave),
    SoundRow(AV_CODEC_ID_ADPCM_IMA_WAV, EntryBoxes::kFormatWave),
    SoundRow(AV_CODEC_ID_QDM2, EntryBoxes::kTerminatorWave),

    // Uncompressed sound.
    PcmRow(AV_CODEC_ID_PCM_S16LE, kSignedLittle),
    PcmRow(AV_CODEC_ID_PCM_S16BE, kSignedBig),
    PcmRow(AV_CODEC_ID_PCM_S8, kSignedLittle, false, kSampleBits8),
    PcmRow(AV_CODEC_ID_PCM_U8, kUnsignedBig, false, kSampleBits8),
    PcmRow(AV_CODEC_ID_PCM_S24LE, kSignedLittle, true),
    PcmRow(AV_CODEC_ID_PCM_S24BE, kSignedBig, true),
    PcmRow(AV_CODEC_ID_PCM_S32LE, kSignedLittle, true),
    PcmRow(AV_CODEC_ID_PCM_S32BE, kSignedBig, true),
    PcmRow(AV_CODEC_ID_PCM_F32LE, kFloatLittle, true),
    PcmRow(AV_CODEC_ID_PCM_F32BE, kFloatBig, true),
    PcmRow(AV_CODEC_ID_PCM_F64LE, kFloatLittle, true),
    PcmRow(AV_CODEC_ID_PCM_F64BE, kFloatBig, true),
};

}  // namespace

const CodecFormat& CodecFormatOf(AVCodecID codecId) {
  for (const CodecFormat& row : kCodecFormats) {
    if (row.codecId == codecId) return row;
  }
  return kTagTableRow;
}

}  // namespace capmux
