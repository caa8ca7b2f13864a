// The packet intake of the native muxer: host threads copy each packet into
// the queue; the worker writes it later. The packet's own kind picks the
// path, not the kind of the stream it arrives through.
#include "mp4mux/mp4_capture_muxer.h"
#include "support/packet_intake.h"

namespace capmux {
void CMP4CaptureMuxer::QueuePacket(const CapturePacket* packet, uint32_t streamId,
                                   const uint32_t* frameSizeList) {
  if (packet == nullptr) return;
  // Once Close was called, the worker writes nothing more: a packet handed
  // over then is lost, and the next Close must say so.
  if (takesNoMorePackets_.load(std::memory_order_acquire)) {
    if (IsHandedOverPacket(*packet)) packetsLost_.store(true, std::memory_order_release);
    return;
  }
  const bool isMediaStream = streamId < mediaWriters_.size();
  PacketCopy copied = PacketCopy::kQueued;
  switch (packet->kind) {
    case kCaptureStreamVideo:
      if (isMediaStream) copied = QueuePacketCopy(packetQueue_, *packet, static_cast<int>(streamId));
      break;
    case kCaptureStreamAudio:
      if (isMediaStream) {
        // Audio frames are stamped in the track's time scale (its sample
        // rate; Opus's 48 kHz), as pts and dts.
        const AVRational trackTimeBase = {1, static_cast<int>(mediaWriters_[streamId]->track().timescale)};
        copied = QueueAudioFrameCopies(packetQueue_, *packet, frameSizeList, static_cast<int>(streamId), trackTimeBase);
      }
      break;
    case kCaptureStreamEvents:
      // Event data needs the event side file of the 'SMP4' type; without it
      // the packet is dropped.
      if (externalMuxer_) externalMuxer_->Intake(*packet, streamId);
      return;
    default:
      return;
  }
  // No memory for a copy (or a payload near 2 GiB): the host handed it over,
  // and it is lost.
  if (copied == PacketCopy::kOutOfMemory) packetsLost_.store(true, std::memory_order_release);
}

}  // namespace capmux
