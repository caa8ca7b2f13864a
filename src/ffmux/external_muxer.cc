/*
 * Writes the event side file on its own thread. Launch stores the stream tables, opens the file
 * and starts the thread. Intake copies event packets into the queue from any thread. Run writes
 * the header, then each queued packet as a record. On stop it drains the queue and calls Finish,
 * which appends the index table and fills in the zeroed index header. offset_ mirrors the file
 * position, so each entry records where its payload lies.
 */
#include "ffmux/external_muxer.h"

#include <cstring>

namespace capmux {
namespace {

// Appends the four bytes of value in memory order.
void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

// Builds the 20-byte index header: offset (8 bytes), a zero word, the tag and the count.
void PutIndexHeader(std::vector<uint8_t>& out, uint64_t indexOffset, uint32_t recordCount) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&indexOffset);
  out.insert(out.end(), bytes, bytes + 8);
  PutWord(out, 0);
  PutWord(out, kSideFileIndexTag);
  PutWord(out, recordCount);
}

}  // namespace

CFFCaptureExternalMuxer::~CFFCaptureExternalMuxer() {
  // Run uses this object's members; it must end before they do.
  Stop();
}

std::unique_ptr<CFFCaptureExternalMuxer> CFFCaptureExternalMuxer::Launch(
    std::wstring sidePath, std::vector<uint32_t> eventStreamIds, std::vector<uint32_t> eventStreamCodes,
    std::vector<int32_t> streamIds, std::vector<uint32_t> streamTags) {
  auto muxer = std::make_unique<CFFCaptureExternalMuxer>();
  muxer->sidePath = std::move(sidePath);
  muxer->eventStreamIds = std::move(eventStreamIds);
  muxer->eventStreamCodes = std::move(eventStreamCodes);
  muxer->streamIds = std::move(streamIds);
  muxer->streamTags = std::move(streamTags);
  // Without an open file the thread never starts; the muxer is returned all the same.
  if (muxer->OpenFile()) muxer->Start();
  return muxer;
}

bool CFFCaptureExternalMuxer::OpenFile() {
  file_ = platform::File::Open(sidePath.c_str(), platform::OpenMode::kWriteCreateTruncate);
  return file_.IsOpen();
}

void CFFCaptureExternalMuxer::Intake(const CapturePacket& packet, uint32_t streamId) {
  // A zero-size packet with no payload passes; negative sizes and non-empty null payloads are
  // dropped.
  if (packet.size < 0 || (packet.size > 0 && packet.data == nullptr)) return;
  PacketPtr copy = packets_.NewPacket(packet.data, packet.size);
  if (!copy) return;
  copy->stream_index = static_cast<int>(streamId);
  copy->pts = packet.pts;
  copy->dts = packet.dts;
  packets_.Push(std::move(copy));
  packets_.Signal();
}

void CFFCaptureExternalMuxer::Run() {
  WriteHeader();
  auto write = [this](AVPacket* packet) { WriteRecord(*packet); };
  while (!StopRequested()) packets_.ConsumeTurn(write);
  // Every event handed over before the stop belongs in the file.
  packets_.Drain(write);
  Finish();
}

void CFFCaptureExternalMuxer::WriteHeader() {
  std::vector<uint8_t> header;
  PutWord(header, kSideFileMagic);
  PutWord(header, static_cast<uint32_t>(eventStreamIds.size()));
  for (size_t i = 0; i < eventStreamIds.size(); ++i) {
    PutWord(header, eventStreamIds[i]);
    PutWord(header, eventStreamCodes[i]);
    PutWord(header, 0);
  }
  PutWord(header, static_cast<uint32_t>(streamIds.size()));
  for (size_t i = 0; i < streamIds.size(); ++i) {
    PutWord(header, static_cast<uint32_t>(streamIds[i]));
    PutWord(header, streamTags[i]);
  }
  PutIndexHeader(header, 0, 0);  // completed by Finish
  file_.Write(header.data(), header.size());
  offset_ = header.size();
}

// One record, written with a single write so that it reaches the file whole
// or is the one damaged record at the end.
void CFFCaptureExternalMuxer::WriteRecord(const AVPacket& packet) {
  EventIndexEntry entry{};
  entry.streamId = static_cast<uint32_t>(packet.stream_index);
  // The payload follows the start marker and the 32-byte entry, so a record at offset 500 has its
  // payload at 533.
  entry.payloadOffset = offset_ + 1 + sizeof(EventIndexEntry);
  entry.pts = packet.pts;
  entry.size = static_cast<uint32_t>(packet.size);
  recordBuffer_.clear();
  recordBuffer_.push_back(kRecordStart);
  const auto* entryBytes = reinterpret_cast<const uint8_t*>(&entry);
  recordBuffer_.insert(recordBuffer_.end(), entryBytes, entryBytes + sizeof entry);
  recordBuffer_.insert(recordBuffer_.end(), packet.data, packet.data + packet.size);
  recordBuffer_.push_back(kRecordEnd);
  file_.Write(recordBuffer_.data(), recordBuffer_.size());
  index_.push_back(entry);
  // Each record takes its payload size plus 34 bytes, and the next record starts there.
  offset_ += recordBuffer_.size();
}

void CFFCaptureExternalMuxer::Finish() {
  // The index table begins where the last record ended.
  const uint64_t indexOffset = offset_;
  if (!index_.empty()) file_.Write(index_.data(), index_.size() * sizeof(EventIndexEntry));
  std::vector<uint8_t> indexHeader;
  PutIndexHeader(indexHeader, indexOffset, static_cast<uint32_t>(index_.size()));
  // With 2 event streams and 3 streams in all, the index header sits at 12 + 24 + 24 = 60.
  const auto headerAt = static_cast<int64_t>(SideFileIndexHeaderOffset(eventStreamIds.size(), streamIds.size()));
  // The header is patched only when the seek lands exactly; otherwise its offset and count stay
  // zero, which marks the file as incomplete.
  if (file_.Seek(headerAt, platform::SeekOrigin::kBegin) == headerAt) {
    file_.Write(indexHeader.data(), indexHeader.size());
  }
  index_.clear();
  file_.Close();
}

}  // namespace capmux
