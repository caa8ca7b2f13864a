// CFFCaptureMuxer: the muxer for the output type 'WAV ', which leaves all
// container writing to FFmpeg's libavformat. Each stream the host adds
// becomes an FFmpeg stream whose codec FFmpeg must be able to open (the
// packets arrive compressed; the codec is opened only so that FFmpeg accepts
// the stream). Open writes the header, the worker writes each packet with
// av_write_frame, Close writes the trailer. The class also takes 'CMP4' and
// 'SMP4' (FFmpeg's "mov" muxer); for those it records the input events into
// the event side file and appends that file to the output as a 'skip' box.
//
// Threads: configuration, Open and Close on the host's thread; WritePacket on
// any host thread (it only queues a copy); between Open and Close the worker
// is the only thread that writes through FFmpeg.
#ifndef CAPMUX_FFMUX_FF_CAPTURE_MUXER_H_
#define CAPMUX_FFMUX_FF_CAPTURE_MUXER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "capture/capmux.h"
#include "events/external_muxer.h"
#include "events/stream_table.h"
#include "ffmux/ff_es_stream_writer.h"
#include "support/base_thread.h"
#include "support/capture_muxer_base.h"
#include "support/packet_queue.h"
#include "support/sequence_checker.h"

namespace capmux {

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const;  // closes the byte stream it opened, then frees
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

class CFFCaptureMuxer final : public CaptureMuxerBase, public BaseThread {
 public:
  // Paths as long as the manager's.
  CFFCaptureMuxer() : CaptureMuxerBase(kPathCapacity - 1) {}

  // ICaptureMultiplexer
  HRESULT AddStream(const CaptureStreamDesc* desc, const CaptureCodecConfig* config,
                    ICaptureESStream** out) noexcept override;
  HRESULT Open() noexcept override;
  HRESULT Close() noexcept override;

  // ICaptureMuxerPlugin
  // Makes the format context for the type; S_FALSE whatever the outcome.
  HRESULT PrepareOutput() noexcept override;

  // The packet intake, called by the writers on host threads.
  void QueuePacket(const CapturePacket* packet, int32_t streamId, const uint32_t* frameSizeList);

  // A writer got a configuration, whose tag is now the stream's (host
  // thread): the side file's header of a recording under way learns it.
  void CodecConfigChanged(const CFFESStreamWriter* writer, uint32_t streamTag);

  AVFormatContext* formatContext() const { return formatContext_.get(); }
  const std::wstring& sidePath() const { return sidePath_; }

 private:
  ~CFFCaptureMuxer() override;

  // The worker: writes queued packets in order until stopped, then the
  // packets still queued.
  void OnStopRequested() override { packets_.Wake(); }
  void Run() override;
  void WriteQueuedPacket(AVPacket* packet);
  // An FFmpeg stream for a video or audio description; its index, or -1 when
  // the codec could not be opened.
  int32_t AddVideoStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config);
  int32_t AddAudioStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config);
  // The codec private data the parameter sets of a writer give a stream that
  // has none yet, at Close.
  void InstallLateCodecData();
  // Appends the finished event side file as a 'skip' box (record by record
  // when it may be damaged); true if it was copied.
  bool AppendEventSideFile(bool damaged);
  void ReleaseWriters();
  HRESULT FailOpen();

  std::vector<scombase::ComRef<CFFESStreamWriter>> streamWriters_;  // in AddStream order
  StreamTable streams_;  // by position, as the writers
  FormatContextPtr formatContext_;
  std::vector<CodecContextPtr> openCodecs_;  // closed at Close
  PacketQueue packets_;
  // Between Open and Close the worker alone writes through FFmpeg.
  SequenceChecker worker_;
  std::wstring sidePath_;
  std::unique_ptr<CFFCaptureExternalMuxer> externalMuxer_;
  bool opened_ = false;  // the header is written and the worker runs
  bool headerTried_ = false;
  HRESULT closeResult_ = S_OK;  // what Close found; repeated by a later Close
  // A packet handed over could not be copied, came after Close, or FFmpeg
  // refused it: Close says so.
  std::atomic<bool> packetsLost_{false};
  std::atomic<bool> takesNoMorePackets_{false};  // Close was called on the recording
  // A format that keeps no time stamps (WAV), and the worker's last dts per
  // FFmpeg stream in it.
  bool keepsNoTimeStamps_ = false;
  std::vector<int64_t> lastDts_;
};

}  // namespace capmux

#endif  // CAPMUX_FFMUX_FF_CAPTURE_MUXER_H_
