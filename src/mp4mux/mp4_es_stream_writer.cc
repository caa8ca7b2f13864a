#include "mp4mux/mp4_es_stream_writer.h"

#include "mp4/avc_config.h"
#include "mp4mux/mp4_capture_muxer.h"

namespace capmux {
CMP4ESStreamWriter::CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description,
                                       uint32_t id, uint64_t creation)
    : muxer(owner), track_(description, id, creation) {}

HRESULT CMP4ESStreamWriter::WritePacket(const CapturePacket* packet,
                                        const uint32_t* frameSizeList) noexcept {
  if (muxer != nullptr) muxer->QueuePacket(packet, track_.streamId, frameSizeList);
  return S_OK;
}

void CMP4ESStreamWriter::OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& fresh) {
  // The avcC comes from the first parameter sets; later ones do not replace it.
  const CaptureCodecConfig& copy = fresh->get();
  if (copy.kind == kCaptureConfigH264ParameterSets && track_.codecId == AV_CODEC_ID_H264 && track_.vosData.empty()) {
    track_.vosData = BuildAvcConfig(copy.data2, static_cast<size_t>(copy.size2), copy.data1,
                                    static_cast<size_t>(copy.size1));
  }
  track_.codecConfig = fresh;
  // A recording already running keeps its dump up to date.
  if (muxer != nullptr) muxer->CodecConfigChanged();
}

}  // namespace capmux
