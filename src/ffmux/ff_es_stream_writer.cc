/*
 * Forwards each packet and each new configuration's stream tag from this writer to its muxer
 * through the link, tagged with the writer's stream id.
 */
#include "ffmux/ff_es_stream_writer.h"

#include "ffmux/ff_capture_muxer.h"

namespace capmux {

HRESULT CFFESStreamWriter::WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept {
  muxer_.With([&](CFFCaptureMuxer* muxer) { muxer->QueuePacket(packet, streamId_, frameSizeList); });
  // S_OK whether the muxer queued, dropped or lost the packet; losses show only at Close.
  return S_OK;
}

void CFFESStreamWriter::OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& config) {
  muxer_.With([&](CFFCaptureMuxer* muxer) { muxer->CodecConfigChanged(this, config->get().streamTag); });
}

}  // namespace capmux
