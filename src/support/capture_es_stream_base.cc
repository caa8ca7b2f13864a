/*
 * Gives a stream writer its COM identity and its two interfaces, keeps the host's codec
 * configuration as a guarded private copy, and stores the single property value. A new
 * configuration is copied and swapped in first, then handed to the derived writer's hook.
 */
#include "support/capture_es_stream_base.h"

namespace capmux {

HRESULT CaptureESStreamBase::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureESStream) return GetInterface<ICaptureESStream>(this, ppv);
  if (riid == IID_IESStreamPropertySetting) return GetInterface<IESStreamPropertySetting>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A null configuration is refused before the lock is taken, so nothing is swapped and the hook is
// not called.
HRESULT CaptureESStreamBase::SetCodecConfig(const CaptureCodecConfig* config) noexcept {
  if (config == nullptr) return E_FAIL;
  CSingleLock hold(&configCalls_);
  OnCodecConfigSet(config_.Set(*config));
  return S_OK;
}

HRESULT CaptureESStreamBase::GetCodecConfig(CaptureCodecConfig** out) noexcept {
  if (out == nullptr) return E_POINTER;
  const std::shared_ptr<CodecConfigCopy> config = config_.Get();
  *out = config ? config->record() : nullptr;
  return S_OK;
}

// Any id other than 0 is refused with E_FAIL and leaves the stored value as it was.
HRESULT CaptureESStreamBase::SetProperty(int32_t id, const uint32_t* value) noexcept {
  if (id != 0 || value == nullptr) return E_FAIL;
  propertyValue_ = *value;
  return S_OK;
}

}  // namespace capmux
