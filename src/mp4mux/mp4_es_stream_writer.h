// CMP4ESStreamWriter: one stream of the native MP4 muxer. Towards the host it
// is the ICaptureESStream behind which packets arrive; inside the muxer it has
// the track: the sample writer adds a sample per packet, and the box writer
// reads the track when the movie box is written.
//
// Threads: the host configures the writer before Open (SetCodecConfig,
// SetProperty). While recording, WritePacket runs on any host thread and only
// hands the packet to the muxer's queue; the muxer's worker is then the only
// thread that touches the track fields, until Close has stopped it.
#ifndef CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_
#define CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_

#include <cstdint>
#include <memory>

#include "capture/capmux.h"
#include "mp4/mp4_track.h"
#include "platform/critical_section.h"
#include "support/capture_es_stream_base.h"
#include "support/muxer_link.h"

namespace capmux {

class CMP4CaptureMuxer;

class CMP4ESStreamWriter final : public CaptureESStreamBase {
 public:
  CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description, uint32_t id,
                     uint64_t creation);

  // ICaptureESStream
  HRESULT WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept override;

  // Cuts the writer off from its muxer when the muxer lets it go: packets
  // written afterwards are dropped, and those under way are done when it
  // returns.
  void DetachFromMuxer() { muxer_.Cut(); }

  Mp4Track& track() { return track_; }
  const Mp4Track& track() const { return track_; }
  uint32_t streamId() const { return track_.streamId; }

  // The configuration the track is described with (its codecConfig), kept
  // alive for the caller; null when none was given. Any thread: the host may
  // be configuring the stream meanwhile.
  std::shared_ptr<CodecConfigCopy> DescribingConfig() const;

 private:
  ~CMP4ESStreamWriter() override = default;

  // Describes the track with the first configuration that can, and tells
  // the muxer of the stream's tag.
  void OnCodecConfigSet(const std::shared_ptr<CodecConfigCopy>& config) override;

  // Guards the track's codecConfig while the host may set it: the worker
  // reads it for the dump. The rest of the track is the worker's while it
  // runs (its samples, firstKeyFrame); vosData is built only once the
  // worker has stopped.
  mutable platform::CriticalSection trackConfigLock_;
  Mp4Track track_;
  MuxerLink<CMP4CaptureMuxer> muxer_;
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_
