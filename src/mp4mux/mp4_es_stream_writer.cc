#include "mp4mux/mp4_es_stream_writer.h"

#include "mp4mux/avc_config.h"
#include "mp4mux/codec_table.h"
#include "mp4mux/codec_tags.h"
#include "mp4mux/mp4_capture_muxer.h"

namespace capmux {
namespace {

// Bytes of a configuration field; nothing for null data or a size of 0 or less.
std::vector<uint8_t> CopyField(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

int32_t MediaKindOf(uint32_t streamKind) {
  if (streamKind == kCaptureStreamVideo) return kMediaKindVideo;
  if (streamKind == kCaptureStreamAudio) return kMediaKindAudio;
  return kMediaKindNone;
}

}  // namespace

CodecConfigCopy::CodecConfigCopy(const CaptureCodecConfig& source) {
  record_.kind = source.kind;
  record_.streamTag = source.streamTag;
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

CMP4ESStreamWriter::CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description,
                                       uint32_t id, uint64_t creation)
    : desc(description),
      streamId(id),
      trackId(id + 1),
      muxer(owner),
      mediaKind(MediaKindOf(description.kind)),
      fourCC(description.kind == kCaptureStreamVideo ? description.fourcc : description.audioFourcc),
      creationTime(creation),
      timescale(description.kind == kCaptureStreamAudio ? description.sampleRate : kVideoTimescale) {
  codecId = LookupCodecId(fourCC);
  codecTag = ChooseCodecTag(codecId, mediaKind);
}

HRESULT CMP4ESStreamWriter::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureESStream) return GetInterface<ICaptureESStream>(this, ppv);
  if (riid == IID_IESStreamPropertySetting) return GetInterface<IESStreamPropertySetting>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMP4ESStreamWriter::WritePacket(const CapturePacket* packet,
                                        const uint32_t* frameSizeList) noexcept {
  if (muxer != nullptr) muxer->QueuePacket(packet, streamId, frameSizeList);
  return S_OK;
}

HRESULT CMP4ESStreamWriter::SetCodecConfig(const CaptureCodecConfig* config) noexcept {
  if (config == nullptr) return E_FAIL;
  codecConfig = std::make_unique<CodecConfigCopy>(*config);
  // The avcC comes from the first parameter sets; later ones do not replace it.
  const CaptureCodecConfig& copy = codecConfig->get();
  if (copy.kind == kCaptureConfigH264ParameterSets && codecId == AV_CODEC_ID_H264 && vosData.empty()) {
    vosData = BuildAvcConfig(copy.data2, static_cast<size_t>(copy.size2), copy.data1,
                             static_cast<size_t>(copy.size1));
  }
  return S_OK;
}

HRESULT CMP4ESStreamWriter::GetCodecConfig(CaptureCodecConfig** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = codecConfig ? codecConfig->record() : nullptr;
  return S_OK;
}

HRESULT CMP4ESStreamWriter::SetProperty(int32_t id, const uint32_t* value) noexcept {
  if (id != 0 || value == nullptr) return E_FAIL;
  propertyValue = *value;
  return S_OK;
}

}  // namespace capmux
