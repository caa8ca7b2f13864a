// What the muxer does differently for each codec: one row per codec of the
// FourCC table and of the sample entries QuickTime defines. A row says how
// the host's packets become samples, what describes the track (its decoder
// configuration record, from the host's configuration or in band from its
// first key frame), its sample entry (type, the sound description's fields,
// the boxes after the fixed fields), which packets are sync samples, the
// sample groups it needs, how a repair checks its stored samples and times
// a lone one. The record is built the same way at Close and by a repair,
// from the same configuration and the same stored bytes, so both write the
// same sample description. The box and table writers ask the row and name
// no codec; adding a codec means its own file pair (src/codecs/) and a row
// here.
#ifndef CAPMUX_MP4_CODEC_FORMATS_H_
#define CAPMUX_MP4_CODEC_FORMATS_H_

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "capture/capmux.h"
#include "codecs/stored_sample_check.h"

namespace capmux {

// How a packet's bytes are stored as a sample.
enum class SampleForm {
  kAsGiven,          // unchanged
  kH264NalUnits,     // H.264 NAL units, each behind its 4-byte length
  kHevcNalUnits,     // HEVC NAL units, the same way
  kAv1TemporalUnit,  // OBUs with their sizes, without temporal delimiters or padding
};

// The boxes a sample entry carries after its fixed fields (codec_entry_boxes.h).
enum class EntryBoxes {
  kNone,
  kAvcC,                  // 'avcC' with the record
  kHvcC,                  // 'hvcC' with the record, and its colours ('colr', 'mdcv', 'clli')
  kAv1C,                  // 'av1C' with the record, and its colours ('colr')
  kDOps,                  // 'dOps' with the record
  kAacWave,               // 'wave': 'frma', 'mp4a', 'esds', terminator
  kFormatWave,            // 'wave': 'frma', terminator
  kTerminatorWave,        // 'wave': the terminator alone
  kByteOrderWave,         // in sound version 1, 'wave': 'frma', 'enda' (from the lpcm flags), terminator
  kEsdsForMpeg4Entries,   // 'esds' when the tag tables give 'mp4v' or 'mp4a'
};

struct CodecFormat {
  AVCodecID codecId = AV_CODEC_ID_NONE;
  // The sample entry's type; 0: the QuickTime and MP4 tag tables choose it.
  uint32_t sampleEntryType = 0;
  SampleForm sampleForm = SampleForm::kAsGiven;
  // The track's time scale; 0: the host's sample rate for audio, 100 ns
  // units for video.
  uint32_t timescale = 0;

  // --- What describes the track (null: nothing beyond the tag tables) ---
  // The record may come from (or be completed by) the first key frame's
  // stored bytes: parameter sets, a sequence header or HDR metadata in band.
  bool recordFromKeyFrame = false;
  // Whether config alone describes a stream of the codec (and desc); null:
  // an audio stream's decoder-specific bytes do, nothing describes video.
  bool (*describedBy)(const CaptureCodecConfig& config, const CaptureStreamDesc& desc) = nullptr;
  // The stream's decoder configuration record: from describing, the
  // configuration that describes it (null when it has none), and keyFrame,
  // the stored bytes of its first key frame (empty when there is none).
  // Empty when neither can make one. Null: the codec has no record.
  std::vector<uint8_t> (*buildRecord)(const CaptureCodecConfig* describing, const CaptureStreamDesc& desc,
                                      std::span<const uint8_t> keyFrame) = nullptr;

  // --- The sample entry ---
  // The boxes after the entry's fixed fields.
  EntryBoxes entryBoxes = EntryBoxes::kNone;
  // Video: the entry's temporal and spatial quality (compressed video's by
  // default).
  uint32_t temporalQuality = 512;
  uint32_t spatialQuality = 512;
  // Sound: the description's version while the rate fits its 16 bits (2
  // beyond, for every codec), samples per packet in version 1, the sample
  // size field of versions 0 and 1, and for uncompressed audio its 'lpcm'
  // format flags (0: compressed). Uncompressed audio is stored as its
  // frames, each a sample of the tables.
  uint16_t soundVersion = 0;
  uint32_t samplesPerPacket = 0;
  uint16_t sampleSizeBits = 16;
  uint32_t lpcmFlags = 0;

  // --- Samples ---
  // Whether a packet the host flagged key can start decoding (null: every
  // one can); a packet that cannot is not a sync sample.
  bool (*canStartDecoding)(const uint8_t* packet, size_t size) = nullptr;
  // What a decoder needs before a seek point, in track units, given as a
  // 'roll' sample group (0: no group).
  uint32_t preRollSamples = 0;
  // Track units the decoder puts out before the stream's first sample, from
  // the record (null: none).
  int64_t (*decoderDelay)(std::span<const uint8_t> record) = nullptr;

  // --- The repair ---
  // The check of a stored sample, from the stream's decoder-specific bytes
  // (empty when none) and channels (null: none).
  StoredSampleCheck (*storedSampleCheck)(std::span<const uint8_t> decoderSpecific, uint32_t channels) = nullptr;
  // The track units of one packet, for a lone sample whose end no later one
  // tells (null, or 0: unknown).
  uint32_t (*packetSamples)(std::span<const uint8_t> packet, std::span<const uint8_t> decoderSpecific,
                            uint32_t channels) = nullptr;
};

// The row of a codec: the tag tables' row (no record, no boxes but an
// 'esds' for the 'mp4v' and 'mp4a' entries) for a codec without one of its
// own.
const CodecFormat& CodecFormatOf(AVCodecID codecId);

}  // namespace capmux

#endif  // CAPMUX_MP4_CODEC_FORMATS_H_
