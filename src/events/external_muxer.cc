#include "events/external_muxer.h"

#include <chrono>
#include <cstring>

#include "support/packet_intake.h"

namespace capmux {

CFFCaptureExternalMuxer::~CFFCaptureExternalMuxer() {
  // Run uses this object's members; it must end before they do.
  Stop();
}

std::unique_ptr<CFFCaptureExternalMuxer> CFFCaptureExternalMuxer::Launch(
    const std::wstring& outputPath, StreamTable streams) {
  auto muxer = std::make_unique<CFFCaptureExternalMuxer>();
  muxer->streams = std::move(streams);
  muxer->sidePath = SidePathFor(outputPath);
  if (!muxer->OpenFile(platform::OpenMode::kWriteCreateNew) && platform::FileExists(muxer->sidePath.c_str())) {
    // Named after the whole output path, the alternate is this recording's
    // own, like its dump: a leftover of an earlier recording there may go.
    muxer->sidePath = AlternateSidePathFor(outputPath);
    muxer->OpenFile(platform::OpenMode::kWriteCreateTruncate);
  }
  if (!muxer->acceptsEvents_) {
    muxer->sidePath.clear();
    return muxer;
  }
  if (!muxer->Start()) {
    muxer->file_.Close();
    platform::RemoveFile(muxer->sidePath.c_str());
    return nullptr;
  }
  return muxer;
}

bool CFFCaptureExternalMuxer::OpenFile(platform::OpenMode mode) {
  file_ = platform::File::Open(sidePath.c_str(), mode);
  if (!file_.IsOpen()) return false;
  // The header goes out, and to the disk, before the owner's Open returns,
  // so a crash of the recording or of the machine always leaves a side file
  // that names its streams (the owner flushes the folder).
  WriteHeader();
  if (!file_.SyncData()) LoseEvents();
  acceptsEvents_.store(true, std::memory_order_release);
  return true;
}

void CFFCaptureExternalMuxer::Intake(const CapturePacket& packet, uint32_t streamId) {
  if (!IsUsablePacket(packet)) return;
  // Without a file the event has nowhere to go.
  if (!acceptsEvents_.load(std::memory_order_acquire)) return LoseEvents();
  if (QueuePacketCopy(packets_, packet, static_cast<int>(streamId)) != PacketCopy::kQueued) LoseEvents();
}

void CFFCaptureExternalMuxer::Run() {
  auto write = [this](AVPacket* packet) { WriteRecord(*packet); };
  auto lastSync = std::chrono::steady_clock::now();
  while (!StopRequested()) {
    packets_.ConsumeTurn(write);
    // On the recording's beat: a power cut takes at most the last events.
    if (unsyncedRecords_ && std::chrono::steady_clock::now() - lastSync >= kSyncInterval) {
      if (!file_.SyncData()) LoseEvents();
      unsyncedRecords_ = false;
      lastSync = std::chrono::steady_clock::now();
    }
  }
  // Every event handed over before the stop belongs in the file.
  packets_.Drain(write);
  Finish();
}

void CFFCaptureExternalMuxer::WriteHeader() {
  std::vector<uint8_t> header = SideFileHeader(streams);
  const std::vector<uint8_t> indexHeader = SideFileIndexHeader(0, 0);  // completed by Finish
  header.insert(header.end(), indexHeader.begin(), indexHeader.end());
  WriteOrLose(header.data(), header.size());
  offset_ = header.size();
}

// A side file that missed a write no longer holds every event, or is not
// complete: either way the recording must hear of it.
void CFFCaptureExternalMuxer::WriteOrLose(const void* bytes, size_t size) {
  if (file_.Write(bytes, size) < 0) LoseEvents();
}

// One record, written with a single write so that it reaches the file whole
// or is the one damaged record at the end.
void CFFCaptureExternalMuxer::WriteRecord(const AVPacket& packet) {
  EventIndexEntry entry{};
  entry.streamId = static_cast<uint32_t>(packet.stream_index);
  entry.payloadOffset = offset_ + 1 + sizeof(EventIndexEntry);
  entry.pts = packet.pts;
  entry.size = static_cast<uint32_t>(packet.size);
  recordBuffer_.clear();
  recordBuffer_.push_back(kRecordStart);
  const auto* entryBytes = reinterpret_cast<const uint8_t*>(&entry);
  recordBuffer_.insert(recordBuffer_.end(), entryBytes, entryBytes + sizeof entry);
  recordBuffer_.insert(recordBuffer_.end(), packet.data, packet.data + packet.size);
  recordBuffer_.push_back(kRecordEnd);
  WriteOrLose(recordBuffer_.data(), recordBuffer_.size());
  unsyncedRecords_ = true;
  index_.push_back(entry);
  offset_ += recordBuffer_.size();
}

void CFFCaptureExternalMuxer::Finish() {
  const uint64_t indexOffset = offset_;
  if (!index_.empty()) WriteOrLose(index_.data(), index_.size() * sizeof(EventIndexEntry));
  const std::vector<uint8_t> indexHeader = SideFileIndexHeader(indexOffset, static_cast<uint32_t>(index_.size()));
  const auto headerAt = static_cast<int64_t>(SideFileIndexHeaderOffset(streams.eventStreamIds.size(), streams.size()));
  if (file_.WriteAt(headerAt, indexHeader.data(), indexHeader.size()) < 0) LoseEvents();
  index_.clear();
  if (!file_.Close()) LoseEvents();
}

}  // namespace capmux
