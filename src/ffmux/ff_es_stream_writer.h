// CFFESStreamWriter: one stream of the FFmpeg muxer, as the host sees it. It
// keeps the stream's id and hands every packet to its muxer; the codec
// configuration and the property are the shared writer base's.
//
// Threads: WritePacket runs on any host thread.
#ifndef CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_
#define CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_

#include <atomic>
#include <cstdint>

#include "capture/capmux.h"
#include "support/capture_es_stream_base.h"
#include "support/muxer_link.h"

namespace capmux {

class CFFCaptureMuxer;

class CFFESStreamWriter final : public CaptureESStreamBase {
 public:
  explicit CFFESStreamWriter(CFFCaptureMuxer* owner) : muxer_(owner) {}

  // ICaptureESStream
  HRESULT WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept override;

  // The FFmpeg stream index, 256 + n for the n-th event stream, or -1 when
  // the stream's codec could not be opened.
  int32_t streamId() const { return streamId_; }
  void setStreamId(int32_t id) { streamId_ = id; }

  // The muxer lets the writer go: later packets are dropped, and those
  // under way are done when it returns.
  void DetachFromMuxer() { muxer_.Cut(); }

 private:
  ~CFFESStreamWriter() override = default;

  // The stream's tag is its latest configuration's: the muxer learns it.
  void OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& config) override;

  int32_t streamId_ = -1;
  MuxerLink<CFFCaptureMuxer> muxer_;
};

}  // namespace capmux

#endif  // CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_
