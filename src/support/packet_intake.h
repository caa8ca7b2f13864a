// The copy a host thread makes of a packet it hands over: the one step of
// the intake that every muxer and the event side-file writer share. The
// worker that owns the queue writes the copies later.
#ifndef CAPMUX_SUPPORT_PACKET_INTAKE_H_
#define CAPMUX_SUPPORT_PACKET_INTAKE_H_

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include "capture/capmux.h"
#include "support/packet_queue.h"

namespace capmux {

// The host's time stamps count 100-ns units.
inline constexpr AVRational kHostTimeBase = {1, 10'000'000};

// A packet whose payload can be copied: no negative size, no payload
// promised but missing.
inline bool IsUsablePacket(const CapturePacket& packet) {
  return packet.size >= 0 && (packet.size == 0 || packet.data != nullptr);
}

// A packet that hands something over: media or events, whatever the state
// of its payload. What a recording that was closed still receives is lost.
inline bool IsHandedOverPacket(const CapturePacket& packet) {
  return packet.kind == kCaptureStreamEvents || packet.kind == kCaptureStreamVideo ||
         packet.kind == kCaptureStreamAudio;
}

enum class PacketCopy {
  kQueued,
  kUnusable,     // a negative size, or a payload promised but missing: dropped
  kOutOfMemory,  // no copy could be made: lost
};

// Queues a copy of the packet's payload, flags, time stamps and duration for
// streamIndex, and wakes the consumer.
PacketCopy QueuePacketCopy(PacketQueue& queue, const CapturePacket& packet, int streamIndex);

// The host's packet flags are FFmpeg's: a key frame, a hidden packet.
static_assert(kCapturePacketKeyFrame == AV_PKT_FLAG_KEY && kCapturePacketHidden == AV_PKT_FLAG_DISCARD);

// Queues one copy per audio frame of the packet (see ForEachAudioFrame),
// each a key frame (hidden when the packet is) stamped in timeBase as both
// pts and dts; wakes the
// consumer once. kOutOfMemory when a frame could not be copied.
PacketCopy QueueAudioFrameCopies(PacketQueue& queue, const CapturePacket& packet, const uint32_t* frameSizeList,
                                 int streamIndex, AVRational timeBase);

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_PACKET_INTAKE_H_
