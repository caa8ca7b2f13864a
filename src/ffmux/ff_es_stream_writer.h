// CFFESStreamWriter: one stream of the FFmpeg muxer, as the host sees it. It
// keeps the stream's codec configuration and id and hands every packet to its
// muxer.
//
// Threads: WritePacket runs on any host thread. The configuration may be
// replaced by the host while the muxer's worker or Close reads it, so it is
// swapped under a lock and readers keep the copy they took alive.
#ifndef CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_
#define CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/capmux.h"
#include "support/guarded_codec_config.h"
#include "support/scom_unknown.h"

namespace capmux {

class CFFCaptureMuxer;

class CFFESStreamWriter final : public scombase::CUnknown,
                                public ICaptureESStream,
                                public IESStreamPropertySetting {
 public:
  explicit CFFESStreamWriter(CFFCaptureMuxer* owner) : muxer_(owner) {}

  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ICaptureESStream*>(this); }
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureESStream
  HRESULT WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept override;
  HRESULT SetCodecConfig(const CaptureCodecConfig* config) noexcept override;
  HRESULT GetCodecConfig(CaptureCodecConfig** out) noexcept override;
  // IESStreamPropertySetting
  HRESULT SetProperty(int32_t id, const uint32_t* value) noexcept override;

  // The current configuration, kept alive for the caller; null when none.
  std::shared_ptr<const CodecConfigCopy> codecConfig() const;

  // The FFmpeg stream index, 256 + n for the n-th event stream, or -1 when
  // the stream's codec could not be opened.
  int32_t streamId() const { return streamId_; }
  void setStreamId(int32_t id) { streamId_ = id; }
  uint32_t propertyValue() const { return propertyValue_; }

  // The muxer lets the writer go; later packets are dropped.
  void DetachFromMuxer() { muxer_.store(nullptr); }

 private:
  ~CFFESStreamWriter() override = default;

  GuardedCodecConfig codecConfig_;
  int32_t streamId_ = -1;
  std::atomic<CFFCaptureMuxer*> muxer_;
  uint32_t propertyValue_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_FFMUX_FF_ES_STREAM_WRITER_H_
