/*
 * Copies host packets into a PacketQueue on the host's thread, either whole or split into audio
 * frames, and wakes the consumer afterwards. Each copy's payload comes from the queue's pool, and
 * the stream's time is noted before the copy is made.
 */
#include "support/packet_intake.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include "support/audio_frames.h"

namespace capmux {

PacketCopy QueuePacketCopy(PacketQueue& queue, const CapturePacket& packet, int streamIndex) {
  if (!IsUsablePacket(packet)) return PacketCopy::kUnusable;
  // Noted before NewPacket, which may wait depending on the pace the queue has seen.
  queue.NoteHostTime(streamIndex, packet.pts);
  PacketPtr copy = queue.NewPacket(packet.data, packet.size);
  if (!copy) return PacketCopy::kOutOfMemory;
  copy->flags = static_cast<int>(packet.flags);
  copy->stream_index = streamIndex;
  // The stamps stay in the host's units, unconverted.
  copy->pts = packet.pts;
  copy->dts = packet.dts;
  copy->duration = packet.duration;
  queue.Push(std::move(copy));
  queue.Signal();
  return PacketCopy::kQueued;
}

PacketCopy QueueAudioFrameCopies(PacketQueue& queue, const CapturePacket& packet, const uint32_t* frameSizeList,
                                 int streamIndex, AVRational timeBase) {
  PacketCopy result = PacketCopy::kQueued;
  queue.NoteHostTime(streamIndex, packet.pts);
  ForEachAudioFrame(packet, frameSizeList, [&](const uint8_t* data, int32_t size, int64_t time) {
    PacketPtr copy = queue.NewPacket(data, size);
    // A frame that cannot be copied is skipped, and the later frames are still tried.
    if (!copy) {
      result = PacketCopy::kOutOfMemory;
      return;
    }
    copy->flags = AV_PKT_FLAG_KEY | (packet.flags & kCapturePacketHidden ? AV_PKT_FLAG_DISCARD : 0);
    copy->stream_index = streamIndex;
    // For example, a frame at 10,000,000 host units (1 s) with timeBase 1/48000 is stamped 48000.
    copy->pts = copy->dts = av_rescale_q(time, kHostTimeBase, timeBase);
    queue.Push(std::move(copy));
  });
  // Signalled once for every frame, even when no copy was queued.
  queue.Signal();
  return result;
}

}  // namespace capmux
