#include "mp4mux/mp4_track.h"

#include "mp4mux/codec_table.h"
#include "mp4mux/codec_tags.h"

namespace capmux {
namespace {

// Bytes of a configuration field; nothing for null data or a size of 0 or less.
std::vector<uint8_t> CopyField(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

int32_t MediaKindOf(uint32_t streamKind) {
  if (streamKind == kCaptureStreamVideo) return kMediaKindVideo;
  if (streamKind == kCaptureStreamAudio) return kMediaKindAudio;
  return kMediaKindNone;
}

}  // namespace

CodecConfigCopy::CodecConfigCopy(const CaptureCodecConfig& source) {
  record_.kind = source.kind;
  record_.streamTag = source.streamTag;
  if (source.kind == kCaptureConfigH264ParameterSets || source.kind == kCaptureConfigDecoderSpecific) {
    data1_ = CopyField(source.data1, source.size1);
    record_.data1 = data1_.data();
    record_.size1 = static_cast<int32_t>(data1_.size());
  }
  if (source.kind == kCaptureConfigH264ParameterSets) {
    data2_ = CopyField(source.data2, source.size2);
    record_.data2 = data2_.data();
    record_.size2 = static_cast<int32_t>(data2_.size());
  }
}

Mp4Track::Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation)
    : desc(description),
      streamId(id),
      trackId(id + 1),
      mediaKind(MediaKindOf(description.kind)),
      fourCC(description.kind == kCaptureStreamVideo ? description.fourcc : description.audioFourcc),
      creationTime(creation),
      timescale(description.kind == kCaptureStreamAudio ? description.sampleRate : kVideoTimescale) {
  codecId = LookupCodecId(fourCC);
  codecTag = ChooseCodecTag(codecId, mediaKind);
}

}  // namespace capmux
