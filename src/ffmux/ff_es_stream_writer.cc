#include "ffmux/ff_es_stream_writer.h"

#include "ffmux/ff_capture_muxer.h"

namespace capmux {

HRESULT CFFESStreamWriter::WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept {
  if (CFFCaptureMuxer* muxer = muxer_.load()) muxer->QueuePacket(packet, streamId_, frameSizeList);
  return S_OK;
}

void CFFESStreamWriter::OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& config) {
  if (CFFCaptureMuxer* muxer = muxer_.load()) muxer->CodecConfigChanged(this, config->get().streamTag);
}

}  // namespace capmux
