#include "mp4mux/mp4_es_stream_writer.h"

#include "mp4/avc_config.h"
#include "mp4mux/mp4_capture_muxer.h"

namespace capmux {
CMP4ESStreamWriter::CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description,
                                       uint32_t id, uint64_t creation)
    : muxer(owner), track_(description, id, creation) {}

HRESULT CMP4ESStreamWriter::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureESStream) return GetInterface<ICaptureESStream>(this, ppv);
  if (riid == IID_IESStreamPropertySetting) return GetInterface<IESStreamPropertySetting>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMP4ESStreamWriter::WritePacket(const CapturePacket* packet,
                                        const uint32_t* frameSizeList) noexcept {
  if (muxer != nullptr) muxer->QueuePacket(packet, track_.streamId, frameSizeList);
  return S_OK;
}

HRESULT CMP4ESStreamWriter::SetCodecConfig(const CaptureCodecConfig* config) noexcept {
  if (config == nullptr) return E_FAIL;
  std::shared_ptr<CodecConfigCopy> fresh = config_.Set(*config);
  // The avcC comes from the first parameter sets; later ones do not replace it.
  const CaptureCodecConfig& copy = fresh->get();
  if (copy.kind == kCaptureConfigH264ParameterSets && track_.codecId == AV_CODEC_ID_H264 && track_.vosData.empty()) {
    track_.vosData = BuildAvcConfig(copy.data2, static_cast<size_t>(copy.size2), copy.data1,
                                    static_cast<size_t>(copy.size1));
  }
  track_.codecConfig = std::move(fresh);
  // A recording already running keeps its dump up to date.
  if (muxer != nullptr) muxer->CodecConfigChanged();
  return S_OK;
}

std::shared_ptr<CodecConfigCopy> CMP4ESStreamWriter::ConfigSnapshot() const { return config_.Get(); }

HRESULT CMP4ESStreamWriter::GetCodecConfig(CaptureCodecConfig** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = track_.codecConfig ? track_.codecConfig->record() : nullptr;
  return S_OK;
}

HRESULT CMP4ESStreamWriter::SetProperty(int32_t id, const uint32_t* value) noexcept {
  if (id != 0 || value == nullptr) return E_FAIL;
  propertyValue = *value;
  return S_OK;
}

}  // namespace capmux
