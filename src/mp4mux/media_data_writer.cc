#include "mp4mux/media_data_writer.h"

#include <cstring>

#include "mp4mux/recovery_dump.h"

namespace capmux {

void MediaDataWriter::Start(int64_t position) {
  position_ = position;
  pieces_.reserve(kBatchPieces + 2 * kNalLengthSize);
  gather_.reserve(pieces_.capacity());
  records_.reserve(kBatchSamples);
  packets_.reserve(kBatchSamples);
}

void MediaDataWriter::Append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  Piece piece{data, static_cast<uint32_t>(size), {}};
  if (size <= kCopiedPieceSize) {
    piece.data = nullptr;
    std::memcpy(piece.copy, data, size);
  }
  pieces_.push_back(piece);
  checksum_.Add(data, size);
  pendingBytes_ += size;
  undurableBytes_ += size;
  position_ += static_cast<int64_t>(size);
}

void MediaDataWriter::EndSample(PacketPtr packet, uint32_t streamId, const SampleEntry& record) {
  records_.push_back({streamId, checksum_.Stamp(streamId, record)});
  packets_.push_back(std::move(packet));
}

void MediaDataWriter::Write() {
  // Where the bytes that reached the file end: after a failed write, the
  // samples wholly before that point are on disk all the same.
  int64_t writtenEnd = position_ - static_cast<int64_t>(pendingBytes_);
  const bool failedBefore = failed_;
  if (!pieces_.empty() && !failed_) {
    // The vector stays put from here to the write, so the copies' addresses hold.
    gather_.clear();
    for (const Piece& piece : pieces_) gather_.push_back({piece.data != nullptr ? piece.data : piece.copy, piece.size});
    size_t written = 0;
    failed_ = output_->WriteGather(gather_.data(), gather_.size(), &written) < 0;
    writtenEnd += static_cast<int64_t>(written);
  }
  // A record of a sample whose bytes did not reach the system would make a
  // repair take whatever lies there for it.
  if (!failedBefore) {
    for (const PendingDumpRecord& record : records_) {
      if (static_cast<int64_t>(record.entry.pos + record.entry.size) > writtenEnd) break;
      written_.push_back(record);
    }
  }
  undurable_ = undurable_ || !records_.empty();
  pieces_.clear();
  records_.clear();
  pendingBytes_ = 0;
  for (PacketPtr& packet : packets_) queue_->Recycle(std::move(packet));
  packets_.clear();
}

bool MediaDataWriter::SkipForTesting(uint64_t bytes) {
  position_ += static_cast<int64_t>(bytes);
  return output_->Seek(position_, platform::SeekOrigin::kBegin) == position_;
}

}  // namespace capmux
