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
  auto copy = std::make_shared<CodecConfigCopy>(*config);
  std::lock_guard<std::mutex> lock(configLock_);
  codecConfig_ = std::move(copy);
  return S_OK;
}

HRESULT CFFESStreamWriter::GetCodecConfig(CaptureCodecConfig** out) noexcept {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(configLock_);
  *out = codecConfig_ ? codecConfig_->record() : nullptr;
  return S_OK;
}

std::shared_ptr<const CodecConfigCopy> CFFESStreamWriter::codecConfig() const {
  std::lock_guard<std::mutex> lock(configLock_);
  return codecConfig_;
}

HRESULT CFFESStreamWriter::SetProperty(int32_t id, const uint32_t* value) noexcept {
  if (id != 0 || value == nullptr) return E_FAIL;
  propertyValue_ = *value;
  return S_OK;
}

}  // namespace capmux
