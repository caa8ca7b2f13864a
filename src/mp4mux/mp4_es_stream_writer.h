// CMP4ESStreamWriter: one stream of the native MP4 muxer. Towards the host it
// is the ICaptureESStream behind which packets arrive; inside the muxer it is
// the track: the sample writer appends a SampleEntry per packet, and the box
// writer reads the track fields when the movie box is written.
//
// Threads: the host configures the writer before Open (SetCodecConfig,
// SetProperty). While recording, WritePacket runs on any host thread and only
// hands the packet to the muxer's queue; the muxer's worker is then the only
// thread that touches the track fields, until Close has stopped it.
#ifndef CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_
#define CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "capture/capmux.h"
#include "entry/scom_unknown.h"
#include "mp4mux/sample_entry.h"

namespace capmux {

class CMP4CaptureMuxer;

// The writer's own copy of a codec configuration: the record handed out by
// GetCodecConfig points into the owned byte copies.
class CodecConfigCopy {
 public:
  explicit CodecConfigCopy(const CaptureCodecConfig& source);
  CodecConfigCopy(const CodecConfigCopy&) = delete;
  CodecConfigCopy& operator=(const CodecConfigCopy&) = delete;

  CaptureCodecConfig* record() { return &record_; }
  const CaptureCodecConfig& get() const { return record_; }

 private:
  CaptureCodecConfig record_{};
  std::vector<uint8_t> data1_;
  std::vector<uint8_t> data2_;
};

class CMP4ESStreamWriter final : public scombase::CUnknown,
                                 public ICaptureESStream,
                                 public IESStreamPropertySetting {
 public:
  CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description, uint32_t id,
                     uint64_t creation);

  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ICaptureESStream*>(this); }
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureESStream
  HRESULT WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept override;
  HRESULT SetCodecConfig(const CaptureCodecConfig* config) noexcept override;
  HRESULT GetCodecConfig(CaptureCodecConfig** out) noexcept override;
  // IESStreamPropertySetting
  HRESULT SetProperty(int32_t id, const uint32_t* value) noexcept override;

  // Cuts the writer off from its muxer when the muxer lets it go; packets
  // written afterwards are dropped.
  void DetachFromMuxer() { muxer = nullptr; }

  // The codec configuration, or null when none was given.
  const CaptureCodecConfig* codecConfigRecord() const {
    return codecConfig ? &codecConfig->get() : nullptr;
  }

  // Track fields. Names follow the MP4 track they describe.
  std::unique_ptr<CodecConfigCopy> codecConfig;
  CaptureStreamDesc desc;
  const uint32_t streamId;  // media streams 0, 1, ...; event streams 256, 257, ...
  const uint32_t trackId;   // streamId + 1
  CMP4CaptureMuxer* muxer;
  uint32_t propertyValue = 0;
  std::deque<SampleEntry> samples;  // in write order; blocks, so no big reallocation
  std::vector<uint8_t> nalBuffer;   // output of ConvertNalUnits
  AVCodecID codecId;
  uint32_t codecTag;
  int32_t mediaKind;  // MediaKind
  uint32_t fourCC;
  int64_t startDts = AV_NOPTS_VALUE;
  int64_t trackDuration = 0;
  int64_t lastDts = AV_NOPTS_VALUE;
  bool hasCompositionOffsets = false;
  uint32_t syncSampleCount = 0;
  uint32_t sampleCount = 0;
  uint32_t chunkCount = 0;
  uint64_t creationTime;
  uint32_t timescale;
  bool enabled = true;
  std::vector<uint8_t> vosData;  // AVC decoder configuration record of an H.264 track

 private:
  ~CMP4ESStreamWriter() override = default;
};

// The track time scale of video: host time stamps are counts of 100 ns.
constexpr uint32_t kVideoTimescale = 10'000'000;

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_
