// The FFmpeg muxer's packet path: host threads copy packets into the queue;
// the worker writes them with av_write_frame, installing an H.264 stream's
// parameter sets just before its first packet when they came late. A packet
// that could not be copied, or that FFmpeg refused, is lost, and Close says
// so.
#include "ffmux/codec_private_data.h"
#include "ffmux/ff_capture_muxer.h"
#include "qvlog/qvlog.h"
#include "support/packet_intake.h"

namespace capmux {
void CFFCaptureMuxer::QueuePacket(const CapturePacket* packet, int32_t streamId, const uint32_t* frameSizeList) {
  if (packet == nullptr) return;
  // Once Close was called, nothing more is written.
  if (takesNoMorePackets_.load(std::memory_order_acquire)) {
    if (IsHandedOverPacket(*packet)) packetsLost_.store(true, std::memory_order_release);
    return;
  }
  if (packet->kind == kCaptureStreamEvents) {
    if (externalMuxer_) externalMuxer_->Intake(*packet, static_cast<uint32_t>(streamId));
    return;
  }
  // -1, a stream whose codec failed, compares as a huge index and is dropped.
  const AVFormatContext* context = formatContext_.get();
  if (context == nullptr || static_cast<uint32_t>(streamId) >= context->nb_streams) return;
  PacketCopy copied = PacketCopy::kQueued;
  switch (packet->kind) {
    case kCaptureStreamVideo:
      copied = QueuePacketCopy(packets_, *packet, streamId);
      break;
    case kCaptureStreamAudio:
      copied = QueueAudioFrameCopies(packets_, *packet, frameSizeList, streamId, context->streams[streamId]->time_base);
      break;
    default:
      return;
  }
  if (copied == PacketCopy::kOutOfMemory) packetsLost_.store(true, std::memory_order_release);
}

void CFFCaptureMuxer::Run() {
  worker_.Bind();
  auto write = [this](AVPacket* packet) { WriteQueuedPacket(packet); };
  while (!StopRequested()) packets_.ConsumeTurn(write);
  // Close was called: the host handed these over before it.
  packets_.Drain(write);
  worker_.Detach();
}

void CFFCaptureMuxer::WriteQueuedPacket(AVPacket* packet) {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  AVFormatContext* context = formatContext_.get();
  AVCodecParameters* parameters = context->streams[packet->stream_index]->codecpar;
  // H.264 parameter sets given apart (kind 1) after the header become its
  // extradata before its first packet; other codecs' come whole.
  if (parameters->codec_id == AV_CODEC_ID_H264 && parameters->extradata_size == 0) {
    for (size_t position = 0; position < streamWriters_.size(); ++position) {
      if (streamWriters_[position]->streamId() != packet->stream_index) continue;
      const auto config = streamWriters_[position]->codecConfig();
      if (config && config->get().kind == kCaptureConfigH264ParameterSets && config->get().size1 > 0 &&
          config->get().size2 > 0) {
        const int length = SetH264Extradata(parameters, config->get());
        QV_Log(L"[CFFCaptureMuxer]Writting h264 extradata:%d record type:%d streamindex:%d", length,
               static_cast<int>(config->get().streamTag), static_cast<int>(position));
      }
      break;
    }
  }
  if (keepsNoTimeStamps_) {
    // A file without time stamps (WAV) holds its samples in the order they
    // came: a clock that steps back must not make FFmpeg refuse them.
    int64_t& lastDts = lastDts_[static_cast<size_t>(packet->stream_index)];
    if (lastDts != AV_NOPTS_VALUE && (packet->dts == AV_NOPTS_VALUE || packet->dts < lastDts)) {
      packet->pts = packet->dts = lastDts;
    }
    lastDts = packet->dts;
  }
  // A packet FFmpeg refuses is lost; the ones after it still go out.
  if (av_write_frame(context, packet) < 0) packetsLost_.store(true, std::memory_order_release);
}

}  // namespace capmux
