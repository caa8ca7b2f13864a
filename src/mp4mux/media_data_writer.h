// MediaDataWriter: the recording's media data, written from the queued
// packets themselves. A sample's bytes are not copied into a buffer: they
// stay in their packet, and a batch of samples goes out as one gathered
// write (H.264 units behind 4-byte lengths kept in a small side array). The
// bytes on disk are those a buffered copy would have written.
//
// A sample's dump record follows its bytes to the system: once a batch is
// written, the worker writes the records of its samples to the dump, each
// stamped with the checksum of its sample's bytes (SampleChecksum), so that
// a repair can tell whether the bytes it describes reached the disk.
//
// Threads: the muxer's worker only, from Open to the end of the worker
// (SkipForTesting excepted, before the first sample).
#ifndef CAPMUX_MP4MUX_MEDIA_DATA_WRITER_H_
#define CAPMUX_MP4MUX_MEDIA_DATA_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "codecs/nal_units.h"
#include "mp4/sample_entry.h"
#include "mp4mux/record_checksum.h"
#include "mp4mux/recovery_dump.h"
#include "platform/file.h"
#include "support/packet_queue.h"

namespace capmux {

class MediaDataWriter {
 public:
  // A backlog goes out in writes of about this size, or of this many
  // samples or pieces, whichever comes first. A crash can cut off the
  // records of one batch whose bytes are written, so batches stay small:
  // 256 KiB and 512 KiB measured no faster. What a slow recording adds
  // goes out when the worker runs out of packets.
  static constexpr size_t kBatchBytes = 64 * 1024;
  static constexpr size_t kBatchSamples = 256;
  static constexpr size_t kBatchPieces = platform::File::kMaxGatherPieces;

  // Samples go to output from position on, after its headers; written
  // packets go back to queue.
  MediaDataWriter(platform::File* output, PacketQueue* queue) : output_(output), queue_(queue) {}
  MediaDataWriter(const MediaDataWriter&) = delete;
  MediaDataWriter& operator=(const MediaDataWriter&) = delete;

  void Start(int64_t position);

  // Where the next sample's bytes go in the file.
  int64_t position() const { return position_; }

  // Adds the bytes of the sample under way, which stay where they are until
  // written: they must lie in the packet given to EndSample. Pieces of up
  // to kCopiedPieceSize bytes (NAL unit lengths, OBU headers with their
  // sizes) are copied, as they may come from the stack.
  static constexpr size_t kCopiedPieceSize = 8;
  void Append(const uint8_t* data, size_t size);
  // Ends the sample under way: its packet is kept until its bytes are
  // written, and its record, stamped with their checksum, follows them.
  void EndSample(PacketPtr packet, uint32_t streamId, const SampleEntry& record);

  // Whether a batch is full, or (idle) worth writing before the worker sleeps.
  bool BatchFull() const {
    return pendingBytes_ >= kBatchBytes || records_.size() >= kBatchSamples || pieces_.size() >= kBatchPieces;
  }

  // Writes every sample added so far and gives their packets back; their
  // records wait in writtenRecords() for the dump. A write that fails still
  // keeps the records of the samples that reached the file before it
  // failed; after it nothing more is written (the error sticks), but
  // positions go on counting so that the tracks stay consistent with them.
  void Write();

  // The stamped records of the samples written, in the order of their
  // bytes, for the dump; cleared by the caller once written there.
  std::vector<PendingDumpRecord>& writtenRecords() { return written_; }

  // Whether samples wait to be written.
  bool HasUnwritten() const { return !records_.empty(); }
  // Whether anything was added since the last durability point, and how
  // many bytes; MarkDurabilityPoint starts counting again.
  bool HasUndurable() const { return !records_.empty() || undurable_; }
  uint64_t undurableBytes() const { return undurableBytes_; }
  void MarkDurabilityPoint() {
    undurable_ = false;
    undurableBytes_ = 0;
  }

  // Moves the position `bytes` further without writing, leaving a hole.
  bool SkipForTesting(uint64_t bytes);

  bool failed() const { return failed_; }

 private:
  struct Piece {
    const uint8_t* data;  // null: the bytes are in copy
    uint32_t size;
    uint8_t copy[kCopiedPieceSize];
  };

  platform::File* const output_;
  PacketQueue* const queue_;
  int64_t position_ = 0;
  size_t pendingBytes_ = 0;
  uint64_t undurableBytes_ = 0;  // added since the last durability point
  bool undurable_ = false;  // samples were written since the last durability point
  bool failed_ = false;
  SampleChecksum checksum_;  // of the sample under way
  std::vector<Piece> pieces_;
  std::vector<platform::WritePiece> gather_;
  std::vector<PendingDumpRecord> records_;  // of the samples not yet written
  std::vector<PendingDumpRecord> written_;  // of the samples written, for the dump
  std::vector<PacketPtr> packets_;
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MEDIA_DATA_WRITER_H_
