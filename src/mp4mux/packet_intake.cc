// The packet intake of the native muxer: host threads copy each packet into
// the queue; the worker writes it later. The packet's own kind picks the
// path, not the kind of the stream it arrives through.
extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4mux/mp4_capture_muxer.h"
#include "support/audio_frames.h"

namespace capmux {
namespace {

constexpr AVRational kHostTimeBase = {1, 10'000'000};

}  // namespace

void CMP4CaptureMuxer::QueuePacket(const CapturePacket* packet, uint32_t streamId,
                                   const uint32_t* frameSizeList) {
  if (packet == nullptr) return;
  const bool isMediaStream = streamId < mediaWriters_.size();
  switch (packet->kind) {
    case kCaptureStreamVideo: {
      if (!isMediaStream) return;
      // A negative size, or a payload that is promised but missing, is unusable.
      if (packet->size < 0 || (packet->size > 0 && packet->data == nullptr)) return;
      PacketPtr copy = packetQueue_.NewPacket(packet->data, packet->size);
      if (!copy) return;
      copy->flags = static_cast<int>(packet->flags);
      copy->stream_index = static_cast<int>(streamId);
      copy->pts = packet->pts;
      copy->dts = packet->dts;
      copy->duration = packet->duration;
      packetQueue_.Push(std::move(copy));
      packetQueue_.Signal();
      return;
    }
    case kCaptureStreamAudio:
      if (isMediaStream) QueueAudioFrames(*packet, streamId, frameSizeList);
      return;
    case kCaptureStreamEvents:
      // Event data needs the event side file of the 'SMP4' type; without it
      // the packet is dropped.
      if (externalMuxer_) externalMuxer_->Intake(*packet, streamId);
      return;
    default:
      return;
  }
}

// Splits an audio payload into its frames, each stamped in the track's
// sample rate as both pts and dts.
void CMP4CaptureMuxer::QueueAudioFrames(const CapturePacket& packet, uint32_t streamId,
                                        const uint32_t* frameSizeList) {
  const AVRational trackTimeBase = {1, static_cast<int>(mediaWriters_[streamId]->track().desc.sampleRate)};
  ForEachAudioFrame(packet, frameSizeList, [&](const uint8_t* data, int32_t size, int64_t time) {
    PacketPtr copy = packetQueue_.NewPacket(data, size);
    if (!copy) return;
    copy->flags = AV_PKT_FLAG_KEY;
    copy->stream_index = static_cast<int>(streamId);
    copy->pts = copy->dts = av_rescale_q(time, kHostTimeBase, trackTimeBase);
    packetQueue_.Push(std::move(copy));
  });
  packetQueue_.Signal();
}

}  // namespace capmux
