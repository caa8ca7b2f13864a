// The worker of the native muxer: adds each queued packet to the media data
// (MediaDataWriter writes batches of them), records its SampleEntry in the
// track, and writes the dump records of every batch right after its bytes,
// so that a process that dies loses nothing the worker wrote. At each
// durability point the DurabilityFlusher flushes the output and the dump.
#include <algorithm>

#include "codecs/av1_config.h"
#include "codecs/nal_units.h"
#include "mp4/codec_formats.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "mp4mux/recovery_dump.h"
#include "support/single_lock.h"
#include "support/wrapping_math.h"

namespace capmux {

void CMP4CaptureMuxer::RunWriter() {
  worker_.Bind();
  auto take = [this](PacketPtr packet) {
    const int stream = packet->stream_index;
    const auto id = static_cast<size_t>(stream);
    if (stream >= 0 && id < mediaWriters_.size()) {
      WriteSample(mediaWriters_[id], std::move(packet));
      if (mediaData_.BatchFull()) WriteMediaData();
      return;
    }
    packetQueue_.Recycle(std::move(packet));
    if (stream == kConfigMarker) WriteConfigRecords();
  };
  // Out of packets: what waits goes to the system now, bytes and records,
  // so that a slow capture's frames need not wait for the next beat.
  auto beforeWait = [this] {
    if (mediaData_.HasUnwritten()) WriteMediaData();
  };
  lastDurabilityPoint_ = std::chrono::steady_clock::now();
  while (!StopRequested()) {
    packetQueue_.TakeTurn(take, beforeWait);
    if (DurabilityPointDue()) MakeDurable();
    // With nothing waiting, let the media data go to disk while recording, so
    // that the next flush has little left to write. Never during a backlog:
    // starting writeback can wait for the disk, and the queue would grow
    // meanwhile.
    if (packetQueue_.size() == 0 && mdatSize_ - writtenBackAt_ >= kWritebackInterval) {
      writtenBackAt_ = mdatSize_;
      outputFile_.StartWriteback();
    }
  }
  // Close was called: the host handed these over before it, so they belong
  // in the file, and their records in the dump before the file changes.
  packetQueue_.DrainTaking(take);
  MakeDurable();
  flusher_.Drain();
  worker_.Detach();
}

bool CMP4CaptureMuxer::DurabilityPointDue() const {
  if (!mediaData_.HasUndurable()) return false;
  if (mediaData_.undurableBytes() >= kDurabilityBytes) return true;
  return std::chrono::steady_clock::now() - lastDurabilityPoint_ >= kDurabilityInterval;
}

void CMP4CaptureMuxer::MakeDurable() {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  WriteMediaData();
  mediaData_.MarkDurabilityPoint();
  flusher_.RequestRound();
  lastDurabilityPoint_ = std::chrono::steady_clock::now();
}

void CMP4CaptureMuxer::WriteMediaData() {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  mediaData_.Write();
  // The records right behind their bytes, in one write: a kill at any
  // moment leaves a dump that describes every sample written before it.
  std::vector<PendingDumpRecord>& records = mediaData_.writtenRecords();
  if (dumpIoContext_ && !records.empty()) {
    for (const PendingDumpRecord& record : records) WriteDumpRecord(dumpIoContext_.get(), record.streamId, record.entry);
    avio_flush(dumpIoContext_.get());
  }
  recordedSamples_ += records.size();
  records.clear();
}

// Adds a sample's bytes to the media data and returns how many. H.264 and
// HEVC in Annex B form go out length-prefixed, unit by unit; a
// length-prefixed packet goes out as it is. AV1 goes out as OBUs with their
// sizes. The bytes stay in the packet until written.
size_t CMP4CaptureMuxer::AppendSampleBytes(const CodecFormat& format, const AVPacket& k, std::vector<uint8_t>* keep) {
  const auto size = static_cast<size_t>(k.size);
  auto append = [this, keep](const uint8_t* bytes, size_t length) {
    mediaData_.Append(bytes, length);
    if (keep != nullptr) keep->insert(keep->end(), bytes, bytes + length);
  };
  switch (format.sampleForm) {
    case SampleForm::kH264NalUnits:
      return ForEachSampleChunk(k.data, size, append, NalSyntax::kH264);
    case SampleForm::kHevcNalUnits:
      return ForEachSampleChunk(k.data, size, append, NalSyntax::kHevc);
    case SampleForm::kAv1TemporalUnit:
      return ForEachAv1SampleChunk(k.data, size, append);
    case SampleForm::kAsGiven:
      break;
  }
  append(k.data, size);
  return size;
}

namespace {

// Whether a packet the host flagged key is one decoding can start at, as
// its codec tells (HEVC: an IRAP picture; AV1: a key frame with the
// sequence header before it).
bool CanStartDecoding(const CodecFormat& format, const AVPacket& k) {
  return format.canStartDecoding == nullptr || format.canStartDecoding(k.data, static_cast<size_t>(k.size));
}

}  // namespace

void CMP4CaptureMuxer::QueueConfigRecords() {
  if (!ownsDump_) return;
  PacketPtr marker = packetQueue_.NewPacket(nullptr, 0);
  if (!marker) return;
  marker->stream_index = kConfigMarker;
  packetQueue_.Push(std::move(marker));
  // Until the dump has it, a crash would leave no parameter sets for the
  // repair: the worker comes now, not at its next round.
  packetQueue_.Wake();
}

std::vector<int64_t> CMP4CaptureMuxer::WriteCurrentDumpHeader(AVIOContext* dump) {
  std::vector<std::shared_ptr<CodecConfigCopy>> kept;  // what the records below point into
  std::vector<CaptureCodecConfig> configs(allWriters_.size());
  std::vector<DumpStream> streams;
  const std::vector<uint32_t> tags = StreamTags();
  dumpedConfigs_.assign(allWriters_.size(), nullptr);
  for (size_t i = 0; i < allWriters_.size(); ++i) {
    DumpStream stream{&streamDescs_[i], nullptr};
    if (std::shared_ptr<CodecConfigCopy> describing = allWriters_[i]->DescribingConfig()) {
      configs[i] = describing->get();
      configs[i].streamTag = tags[i];
      stream.config = &configs[i];
      dumpedConfigs_[i] = describing;
      kept.push_back(std::move(describing));
    }
    streams.push_back(stream);
  }
  return WriteDumpHeader(dump, streams.data(), streams.size(), sideFileChoice_);
}

std::vector<uint32_t> CMP4CaptureMuxer::StreamTags() {
  // The tags the side file holds: it learns a new one first.
  CSingleLock hold(&streamTagsLock_);
  return streams_.streamTags;
}

void CMP4CaptureMuxer::WriteConfigRecords() {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  if (!dumpIoContext_) return;
  // After the records of every sample queued before the configuration.
  WriteMediaData();
  const std::vector<uint32_t> tags = StreamTags();
  bool wrote = false;
  for (size_t i = 0; i < allWriters_.size(); ++i) {
    const std::shared_ptr<CodecConfigCopy> describing = allWriters_[i]->DescribingConfig();
    if (!describing || describing == dumpedConfigs_[i] ||
        (dumpedConfigs_[i] && dumpedConfigs_[i]->SameDescription(*describing))) {
      continue;
    }
    CaptureCodecConfig config = describing->get();
    config.streamTag = tags[i];
    const int64_t size = WriteDumpConfigRecord(dumpIoContext_.get(), static_cast<uint32_t>(i), config);
    dumpedConfigs_[i] = describing;
    configRecords_.push_back({recordedSamples_, size});
    wrote = true;
  }
  if (wrote) avio_flush(dumpIoContext_.get());
}

void CMP4CaptureMuxer::RecordTrackStart(const Mp4Track& track) {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  if (!dumpIoContext_ || track.streamId >= dumpEntryOfMediaStream_.size()) return;
  WriteDumpTrackStart(dumpFile_, dumpEntryOfMediaStream_[track.streamId], track.hostStartDts());
}

void CMP4CaptureMuxer::WriteSample(CMP4ESStreamWriter* w, PacketPtr k) {
  CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(worker_);
  Mp4Track& track = w->track();
  if (k->pts == AV_NOPTS_VALUE) k->pts = k->dts;
  if (!track.started()) {
    track.SetHostStart(k->dts);
    RecordTrackStart(track);
  }
  k->dts = WrappingSub(k->dts, track.hostStartDts());
  k->pts = WrappingSub(k->pts, track.hostStartDts());

  SampleEntry e;
  e.pos = static_cast<uint64_t>(mediaData_.position());
  // The first key frame may carry what describes the track (parameter sets
  // in band): its stored bytes are kept for the sample description. Until
  // one comes, the first sample stands in for it, as in a repair.
  const bool key = (k->flags & AV_PKT_FLAG_KEY) != 0;
  const CodecFormat& format = track.format();
  std::vector<uint8_t>* keep = nullptr;
  if (format.recordFromKeyFrame &&
      (track.samples().empty() || (key && !track.firstKeyFrameFlagged))) {
    track.firstKeyFrame.clear();
    track.firstKeyFrameFlagged = key;
    keep = &track.firstKeyFrame;
  }
  const size_t size = AppendSampleBytes(format, *k, keep);
  e.size = static_cast<uint32_t>(size);
  e.dts = k->dts;
  e.cts = static_cast<int32_t>(WrappingSub(k->pts, k->dts));
  if (key && CanStartDecoding(format, *k)) e.flags = kSampleFlagSync;
  if (k->flags & AV_PKT_FLAG_DISCARD) e.flags |= kSampleFlagHidden;
  track.AddSample(e, k->duration);
  // The record follows the sample's bytes to disk.
  mediaData_.EndSample(std::move(k), track.streamId, e);
  mdatSize_ += size;
}

}  // namespace capmux
