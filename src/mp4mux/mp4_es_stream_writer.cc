#include "mp4mux/mp4_es_stream_writer.h"

#include "mp4mux/mp4_capture_muxer.h"
#include "support/single_lock.h"

namespace capmux {
CMP4ESStreamWriter::CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description,
                                       uint32_t id, uint64_t creation)
    : track_(description, id, creation), muxer_(owner) {}

HRESULT CMP4ESStreamWriter::WritePacket(const CapturePacket* packet,
                                        const uint32_t* frameSizeList) noexcept {
  muxer_.With([&](CMP4CaptureMuxer* muxer) { muxer->QueuePacket(packet, track_.streamId, frameSizeList); });
  return S_OK;
}

void CMP4ESStreamWriter::OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& fresh) {
  bool describingChanged = false;
  {
    CSingleLock hold(&trackConfigLock_);
    // The samples were made with the first configuration that can describe
    // the track: a later one must not change the avcC under them. Until one
    // can, the latest stands in (an SPS without its PPS builds no avcC).
    if (!track_.DescribedBy(track_.codecConfigRecord())) {
      describingChanged = !track_.codecConfig || !track_.codecConfig->SameDescription(*fresh);
      track_.codecConfig = fresh;
      // The record (avcC, hvcC, ...) is built from it once the last sample
      // is in, by Close or the repair: never here, on a host thread, where
      // the worker may be storing the first key frame it reads.
    }
  }
  // The stream's tag is the latest configuration's, whatever it describes.
  muxer_.With([&](CMP4CaptureMuxer* muxer) {
    muxer->CodecConfigChanged(this, fresh->get().streamTag, describingChanged);
  });
}

std::shared_ptr<CodecConfigCopy> CMP4ESStreamWriter::DescribingConfig() const {
  CSingleLock hold(&trackConfigLock_);
  return track_.codecConfig;
}

}  // namespace capmux
