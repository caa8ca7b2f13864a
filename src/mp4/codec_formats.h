// What the muxer does differently for each codec that needs more than the
// QuickTime and MP4 tag tables give it: one row per codec. A row says how
// the host's packets become samples, what describes the track (its decoder
// configuration record, from the host's configuration or in band from its
// first key frame) and which boxes its sample entry carries after the fixed
// fields. The record is built the same way at Close and by a repair, from
// the same configuration and the same stored bytes, so both write the same
// sample description. Adding a codec means its own file pair and a row here.
#ifndef CAPMUX_MP4_CODEC_FORMATS_H_
#define CAPMUX_MP4_CODEC_FORMATS_H_

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "capture/capmux.h"
#include "mp4/box_writer.h"

namespace capmux {

// How a packet's bytes are stored as a sample.
enum class SampleForm {
  kAsGiven,          // unchanged
  kH264NalUnits,     // H.264 NAL units, each behind its 4-byte length
  kHevcNalUnits,     // HEVC NAL units, the same way
  kAv1TemporalUnit,  // OBUs with their sizes, without temporal delimiters or padding
};

struct CodecFormat {
  AVCodecID codecId;
  uint32_t sampleEntryType;
  SampleForm sampleForm;
  // The record may come from (or be completed by) the first key frame's
  // stored bytes: parameter sets, a sequence header or HDR metadata in band.
  bool recordFromKeyFrame;
  // Whether config alone describes a stream of the codec (and desc).
  bool (*describedBy)(const CaptureCodecConfig& config, const CaptureStreamDesc& desc);
  // The stream's decoder configuration record: from describing, the
  // configuration that describes it (null when it has none), and keyFrame,
  // the stored bytes of its first key frame (empty when there is none).
  // Empty when neither can make one.
  std::vector<uint8_t> (*buildRecord)(const CaptureCodecConfig* describing, const CaptureStreamDesc& desc,
                                      std::span<const uint8_t> keyFrame);
  // The boxes after the sample entry's fixed fields, from the record.
  void (*writeEntryBoxes)(BoxWriter& out, std::span<const uint8_t> record);
  // Whether a packet the host flagged key can start decoding (null: every
  // one can); a packet that cannot is not a sync sample.
  bool (*canStartDecoding)(const uint8_t* packet, size_t size);
};

// The row of a codec, or null when the tag tables alone serve it.
const CodecFormat* FindCodecFormat(AVCodecID codecId);

}  // namespace capmux

#endif  // CAPMUX_MP4_CODEC_FORMATS_H_
