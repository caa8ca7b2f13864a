/*
 * Copies a host configuration so that the record's pointers lead only into this object's own
 * vectors, which is why copying the object is deleted.
 */
#include "support/codec_config.h"

namespace capmux {
namespace {

// An empty vector is returned for null data or a non-positive size, which gives the record a size
// of 0 for that field.
std::vector<uint8_t> CopyField(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace

CodecConfigCopy::CodecConfigCopy(const CaptureCodecConfig& source) {
  record_.kind = source.kind;
  record_.streamTag = source.streamTag;
  // For any other kind, the data fields keep the zeroes of record_'s initialisation.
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

}  // namespace capmux
