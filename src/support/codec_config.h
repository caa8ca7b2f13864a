// A stream writer's private copy of the host's codec configuration: the
// record handed out by GetCodecConfig points into owned copies of the bytes,
// so nothing the host passed in is referenced after the call.
#ifndef CAPMUX_SUPPORT_CODEC_CONFIG_H_
#define CAPMUX_SUPPORT_CODEC_CONFIG_H_

#include <cstdint>
#include <vector>

#include "capture/capmux.h"

namespace capmux {

class CodecConfigCopy {
 public:
  // Kind 1 keeps data1 (PPS) and data2 (SPS), kind 2 keeps data1, any other
  // kind only the two words. Null data or a size of 0 or less copies nothing.
  explicit CodecConfigCopy(const CaptureCodecConfig& source);
  CodecConfigCopy(const CodecConfigCopy&) = delete;
  CodecConfigCopy& operator=(const CodecConfigCopy&) = delete;

  CaptureCodecConfig* record() { return &record_; }
  const CaptureCodecConfig& get() const { return record_; }

  // Whether other describes the stream as this does: the same kind and the
  // same bytes, whatever its tag.
  bool SameDescription(const CodecConfigCopy& other) const {
    return record_.kind == other.record_.kind && data1_ == other.data1_ && data2_ == other.data2_;
  }

 private:
  CaptureCodecConfig record_{};
  std::vector<uint8_t> data1_;
  std::vector<uint8_t> data2_;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_CODEC_CONFIG_H_
