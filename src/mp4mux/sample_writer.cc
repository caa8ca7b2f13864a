// The worker of the native muxer: appends each queued packet to the media
// data, records its SampleEntry in the track and its record in the recovery
// dump.
#include "mp4mux/mp4_capture_muxer.h"
#include "mp4mux/nal_units.h"
#include "mp4mux/recovery_dump.h"
#include "support/wrapping_math.h"

namespace capmux {

void CMP4CaptureMuxer::RunWriter() {
  auto write = [this](AVPacket* packet) {
    const auto id = static_cast<size_t>(packet->stream_index);
    if (id < mediaWriters_.size()) WriteSample(mediaWriters_[id], packet);
  };
  while (!StopRequested()) packetQueue_.ConsumeTurn(write);
  // Close was called: the host handed these over before it, so they belong
  // in the file.
  packetQueue_.Drain(write);
}

void CMP4CaptureMuxer::WriteSample(CMP4ESStreamWriter* w, AVPacket* k) {
  const uint8_t* data = k->data;
  size_t size = static_cast<size_t>(k->size);
  if (w->codecId == AV_CODEC_ID_H264) {
    size = ConvertNalUnits(w->nalBuffer, k->data, size);
    data = w->nalBuffer.data();
  }

  if (k->pts == AV_NOPTS_VALUE) k->pts = k->dts;
  if (w->startDts == AV_NOPTS_VALUE) w->startDts = k->dts;
  k->dts = WrappingSub(k->dts, w->startDts);
  k->pts = WrappingSub(k->pts, w->startDts);

  if (size > 0) avio_write(ioContext_.get(), data, static_cast<int>(size));

  SampleEntry e;
  e.pos = static_cast<uint64_t>(avio_tell(ioContext_.get())) - size;
  e.size = static_cast<uint32_t>(size);
  e.dts = k->dts;

  // A packet without a duration lasts until the next one starts.
  int64_t duration = static_cast<int32_t>(k->duration);
  if (duration <= 0) {
    duration = w->lastDts != AV_NOPTS_VALUE ? static_cast<int32_t>(WrappingSub(k->dts, w->lastDts))
                                            : k->duration;
  }
  w->trackDuration = WrappingAdd(k->dts, duration);
  w->lastDts = k->dts;

  if (k->pts != k->dts) w->hasCompositionOffsets = true;
  e.cts = static_cast<int32_t>(WrappingSub(k->pts, k->dts));
  if (k->flags & AV_PKT_FLAG_KEY) {
    e.flags = kSampleFlagSync;
    ++w->syncSampleCount;
  }

  w->samples.push_back(e);
  if (dumpIoContext_) WriteDumpRecord(dumpIoContext_.get(), w->streamId, e);
  ++w->sampleCount;
  mdatSize_ += size;
}

}  // namespace capmux
