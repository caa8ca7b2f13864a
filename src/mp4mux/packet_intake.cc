// The packet intake of the native muxer: host threads copy each packet into
// the queue; the worker writes it later. The packet's own kind picks the
// path, not the kind of the stream it arrives through.
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4mux/mp4_capture_muxer.h"
#include "support/wrapping_math.h"

namespace capmux {
namespace {

constexpr AVRational kHostTimeBase = {1, 10'000'000};

// A double truncated to 32 bits the way the processor does it: values out of
// range (and NaN) become INT32_MIN instead of undefined behaviour.
int32_t TruncateToInt32(double value) {
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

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
      PacketPtr copy = MakePacketCopy(packet->data, packet->size);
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

// Splits an audio payload into its frames. Frame i is stamped
// pts + i * (duration / n), converted to the track's sample rate, as both pts
// and dts. Frames of size 0 or less are skipped.
void CMP4CaptureMuxer::QueueAudioFrames(const CapturePacket& packet, uint32_t streamId,
                                        const uint32_t* frameSizeList) {
  const uint32_t frameCount = frameSizeList != nullptr ? frameSizeList[0] : 1;
  const AVRational trackTimeBase = {1, static_cast<int>(mediaWriters_[streamId]->desc.sampleRate)};
  if (frameCount > 0) {
    const int32_t frameDuration =
        TruncateToInt32(static_cast<double>(packet.duration) / frameCount + 0.5);
    const uint8_t* frameData = packet.audioData;
    for (uint32_t i = 0; i < frameCount; ++i) {
      const int32_t size =
          frameSizeList != nullptr ? static_cast<int32_t>(frameSizeList[i + 1]) : packet.audioSize;
      if (size <= 0) continue;
      if (frameData == nullptr) break;
      // The offset within the packet wraps in 32 bits, like the product it stands for.
      const auto offset = static_cast<int32_t>(i * static_cast<uint32_t>(frameDuration));
      const int64_t time = av_rescale_q(WrappingAdd(packet.pts, offset), kHostTimeBase, trackTimeBase);
      PacketPtr copy = MakePacketCopy(frameData, size);
      frameData += size;
      if (!copy) continue;
      copy->flags = AV_PKT_FLAG_KEY;
      copy->stream_index = static_cast<int>(streamId);
      copy->pts = time;
      copy->dts = time;
      packetQueue_.Push(std::move(copy));
    }
  }
  packetQueue_.Signal();
}

}  // namespace capmux
