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

// 'lpcm' format flags.
constexpr uint32_t kLpcmFloat = 1, kLpcmBigEndian = 2, kLpcmSignedInteger = 4, kLpcmPacked = 8;
constexpr uint32_t kSignedLittle = kLpcmSignedInteger | kLpcmPacked;
constexpr uint32_t kSignedBig = kLpcmBigEndian | kLpcmSignedInteger | kLpcmPacked;
constexpr uint32_t kUnsignedBig = kLpcmBigEndian | kLpcmPacked;
constexpr uint32_t kFloatLittle = kLpcmFloat | kLpcmPacked;
constexpr uint32_t kFloatBig = kLpcmFloat | kLpcmBigEndian | kLpcmPacked;

// Uncompressed sound: its frames are the samples. 24 bits and more take
// version 1, a frame a packet, and say their byte order.
constexpr CodecFormat PcmRow(AVCodecID codec, uint32_t lpcmFlags, uint16_t sampleSizeBits = 16) {
  return {.codecId = codec, .sampleSizeBits = sampleSizeBits, .lpcmFlags = lpcmFlags};
}
constexpr CodecFormat WidePcmRow(AVCodecID codec, uint32_t lpcmFlags) {
  return {.codecId = codec,
          .entryBoxes = EntryBoxes::kByteOrderWave,
          .soundVersion = 1,
          .samplesPerPacket = 1,
          .lpcmFlags = lpcmFlags};
}

// QuickTime's compressed sound whose description names its format in a 'wave'.
constexpr CodecFormat WaveRow(AVCodecID codec) { return {.codecId = codec, .entryBoxes = EntryBoxes::kFormatWave}; }

constexpr CodecFormat kTagTableRow = {.entryBoxes = EntryBoxes::kEsdsForMpeg4Entries};

constexpr CodecFormat kCodecFormats[] = {
    // --- Video ---
    {.codecId = AV_CODEC_ID_H264,
     .sampleEntryType = BoxType("avc1"),
     .sampleForm = SampleForm::kH264NalUnits,
     .recordFromKeyFrame = true,
     .describedBy = AvcDescribedBy,
     .buildRecord = BuildAvcRecord,
     .entryBoxes = EntryBoxes::kAvcC,
     .storedSampleCheck = H264Check},
    // 'hvc1': Apple's players refuse 'hev1'. Its parameter sets are all in
    // the record, and stay in the samples as the encoder sent them.
    {.codecId = AV_CODEC_ID_HEVC,
     .sampleEntryType = BoxType("hvc1"),
     .sampleForm = SampleForm::kHevcNalUnits,
     .recordFromKeyFrame = true,
     .describedBy = HevcDescribedBy,
     .buildRecord = BuildHevcRecord,
     .entryBoxes = EntryBoxes::kHvcC,
     .canStartDecoding = HasIrapPicture,
     .storedSampleCheck = HevcCheck},
    {.codecId = AV_CODEC_ID_AV1,
     .sampleEntryType = BoxType("av01"),
     .sampleForm = SampleForm::kAv1TemporalUnit,
     .recordFromKeyFrame = true,
     .describedBy = Av1DescribedBy,
     .buildRecord = BuildAv1Record,
     .entryBoxes = EntryBoxes::kAv1C,
     .canStartDecoding = Av1TemporalUnitHasSequenceHeader,
     .storedSampleCheck = Av1Check},
    {.codecId = AV_CODEC_ID_MJPEG, .storedSampleCheck = JpegCheck},
    {.codecId = AV_CODEC_ID_RAWVIDEO, .temporalQuality = 0, .spatialQuality = 1024},

    // --- Compressed sound ---
    // Opus counts at 48 kHz whatever the host's rate, and decodes 80 ms
    // before a seek point to converge.
    {.codecId = AV_CODEC_ID_OPUS,
     .sampleEntryType = BoxType("Opus"),
     .timescale = kOpusTimescale,
     .describedBy = OpusDescribedBy,
     .buildRecord = BuildOpusRecord,
     .entryBoxes = EntryBoxes::kDOps,
     .preRollSamples = kOpusPreRollSamples,
     .decoderDelay = OpusDecoderDelay,
     .storedSampleCheck = OpusStoredSampleCheck,
     .packetSamples = OpusPacketDuration},
    {.codecId = AV_CODEC_ID_AAC,
     .entryBoxes = EntryBoxes::kAacWave,
     .soundVersion = 1,
     .samplesPerPacket = kAacFrameSamples,
     .storedSampleCheck = AacCheck,
     .packetSamples = AacPacketDuration},
    WaveRow(AV_CODEC_ID_AC3),
    WaveRow(AV_CODEC_ID_ALAC),
    WaveRow(AV_CODEC_ID_AMR_NB),
    WaveRow(AV_CODEC_ID_ADPCM_MS),
    WaveRow(AV_CODEC_ID_ADPCM_IMA_WAV),
    // QDesign Music 2: a 'wave' of its terminator alone.
    {.codecId = AV_CODEC_ID_QDM2, .entryBoxes = EntryBoxes::kTerminatorWave},

    // --- Uncompressed sound ---
    PcmRow(AV_CODEC_ID_PCM_S16LE, kSignedLittle),
    PcmRow(AV_CODEC_ID_PCM_S16BE, kSignedBig),
    PcmRow(AV_CODEC_ID_PCM_S8, kSignedLittle, 8),
    PcmRow(AV_CODEC_ID_PCM_U8, kUnsignedBig, 8),
    WidePcmRow(AV_CODEC_ID_PCM_S24LE, kSignedLittle),
    WidePcmRow(AV_CODEC_ID_PCM_S24BE, kSignedBig),
    WidePcmRow(AV_CODEC_ID_PCM_S32LE, kSignedLittle),
    WidePcmRow(AV_CODEC_ID_PCM_S32BE, kSignedBig),
    WidePcmRow(AV_CODEC_ID_PCM_F32LE, kFloatLittle),
    WidePcmRow(AV_CODEC_ID_PCM_F32BE, kFloatBig),
    WidePcmRow(AV_CODEC_ID_PCM_F64LE, kFloatLittle),
    WidePcmRow(AV_CODEC_ID_PCM_F64BE, kFloatBig),
};

}  // namespace

const CodecFormat& CodecFormatOf(AVCodecID codecId) {
  for (const CodecFormat& row : kCodecFormats) {
    if (row.codecId == codecId) return row;
  }
  return kTagTableRow;
}

}  // namespace capmux
