#include "ffmux/ff_es_stream_writer.h"

#include "ffmux/ff_capture_muxer.h"

namespace capmux {

HRESULT CFFESStreamWriter::WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept {
  if (CFFCaptureMuxer* muxer = muxer_.load()) muxer->QueuePacket(packet, streamId_, frameSizeList);
  return S_OK;
}

}  // namespace capmux
