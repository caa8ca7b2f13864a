#include "ffmux/ff_es_stream_writer.h"

#include "ffmux/ff_capture_muxer.h"

namespace capmux {

HRESULT CFFESStreamWriter::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureESStream) return GetInterface<ICaptureESStream>(this, ppv);
  if (riid == IID_IESStreamPropertySetting) return GetInterface<IESStreamPropertySetting>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFFESStreamWriter::WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept {
  if (CFFCaptureMuxer* muxer = muxer_.load()) muxer->QueuePacket(packet, streamId_, frameSizeList);
  return S_OK;
}

HRESULT CFFESStreamWriter::SetCodecConfig(const CaptureCodecConfig* config) noexcept {
  if (config == nullptr) return E_FAIL;
  codecConfig_.Set(*config);
  return S_OK;
}

HRESULT CFFESStreamWriter::GetCodecConfig(CaptureCodecConfig** out) noexcept {
  if (out == nullptr) return E_POINTER;
  const std::shared_ptr<CodecConfigCopy> config = codecConfig_.Get();
  *out = config ? config->record() : nullptr;
  return S_OK;
}

std::shared_ptr<const CodecConfigCopy> CFFESStreamWriter::codecConfig() const { return codecConfig_.Get(); }

HRESULT CFFESStreamWriter::SetProperty(int32_t id, const uint32_t* value) noexcept {
  if (id != 0 || value == nullptr) return E_FAIL;
  propertyValue_ = *value;
  return S_OK;
}

}  // namespace capmux
