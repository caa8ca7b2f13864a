// CaptureESStreamBase: what every stream writer the muxers hand out is
// before it is a particular muxer's: the COM object with the stream and
// property interfaces, the codec configuration the host gives (which a
// worker may read while the host replaces it) and the property value. The
// muxer's writer adds where packets go.
#ifndef CAPMUX_SUPPORT_CAPTURE_ES_STREAM_BASE_H_
#define CAPMUX_SUPPORT_CAPTURE_ES_STREAM_BASE_H_

#include <cstdint>
#include <memory>

#include "capture/capmux.h"
#include "support/codec_config.h"
#include "support/guarded_codec_config.h"
#include "support/scom_unknown.h"

namespace capmux {

class CaptureESStreamBase : public scombase::CUnknown, public ICaptureESStream, public IESStreamPropertySetting {
 public:
  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ICaptureESStream*>(this); }
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureESStream (WritePacket is the muxer writer's)
  HRESULT SetCodecConfig(const CaptureCodecConfig* config) noexcept final;
  // The latest configuration, valid until the next SetCodecConfig; null
  // when none was given.
  HRESULT GetCodecConfig(CaptureCodecConfig** out) noexcept final;
  // IESStreamPropertySetting: property 0 only.
  HRESULT SetProperty(int32_t id, const uint32_t* value) noexcept final;

  // The configuration now, kept alive for the caller; null when none.
  std::shared_ptr<CodecConfigCopy> codecConfig() const { return config_.Get(); }
  uint32_t propertyValue() const { return propertyValue_; }

 protected:
  CaptureESStreamBase() = default;
  // On the host's thread, once the new configuration is in place; calls for
  // one writer come one at a time, in the order their configurations took
  // effect.
  virtual void OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& config) {}

 private:
  // Held from a configuration's swap to the end of OnCodecConfigSet, so that
  // two host threads configuring one stream leave what the latest says.
  platform::CriticalSection configCalls_;
  GuardedCodecConfig config_;
  uint32_t propertyValue_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_CAPTURE_ES_STREAM_BASE_H_
