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
#include "support/scom_unknown.h"
#include "mp4/mp4_track.h"
#include "support/guarded_codec_config.h"

namespace capmux {

class CMP4CaptureMuxer;

class CMP4ESStreamWriter final : public scombase::CUnknown,
                                 public ICaptureESStream,
                                 public IESStreamPropertySetting {
 public:
  CMP4ESStreamWriter(CMP4CaptureMuxer* owner, const CaptureStreamDesc& description, uint32_t id,
                     uint64_t creation);

  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ICaptureESStream*>(this); }
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureESStream
  HRESULT WritePacket(const CapturePacket* packet, const uint32_t* frameSizeList) noexcept override;
  HRESULT SetCodecConfig(const CaptureCodecConfig* config) noexcept override;
  HRESULT GetCodecConfig(CaptureCodecConfig** out) noexcept override;
  // IESStreamPropertySetting
  HRESULT SetProperty(int32_t id, const uint32_t* value) noexcept override;

  // Cuts the writer off from its muxer when the muxer lets it go; packets
  // written afterwards are dropped.
  void DetachFromMuxer() { muxer = nullptr; }

  // The codec configuration as it is now, kept alive for the caller: the
  // muxer's worker reads it while the host may give a new one.
  std::shared_ptr<CodecConfigCopy> ConfigSnapshot() const;

  Mp4Track& track() { return track_; }
  const Mp4Track& track() const { return track_; }
  uint32_t streamId() const { return track_.streamId; }

  CMP4CaptureMuxer* muxer;
  uint32_t propertyValue = 0;

 private:
  ~CMP4ESStreamWriter() override = default;

  Mp4Track track_;
  // The configuration as the worker may read it while the host replaces it;
  // the track's copy is read only once the worker has stopped.
  GuardedCodecConfig config_;
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MP4_ES_STREAM_WRITER_H_
