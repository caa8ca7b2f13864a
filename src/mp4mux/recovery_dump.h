// The recovery dump beside a recording (output path + ".midx"): every
// stream's description and codec configuration, written at Open, then one
// 44-byte record per sample, so that a recording cut off before Close can be
// rebuilt. Little-endian, no padding.
//
//   header:  "mp4.dump.0.0.0.1", stream count N (u32), N stream entries
//   stream:  CaptureStreamDesc (28,872 bytes), config kind (u32), stream tag (u32),
//            kind 1: SPS size (u32), SPS, PPS size (u32), PPS
//            kind 2: size (u32), decoder-specific information
//   record:  stream id (u32), SampleEntry (40 bytes)
//   or, among the records, a configuration given while recording:
//            "CONF" (u32), stream index (u32), kind (u32), tag (u32),
//            size S (u32), size P (u32), checksum (u32), 16 zero bytes,
//            S bytes (kind 1: the SPS), P bytes (kind 1: the PPS; kind 2:
//            the decoder-specific information)
//
// A stream entry's description has two pointer fields that mean nothing in a
// file. The recording stores there where its track started on the host's
// clock (the first dts, in track units), once the first sample is written:
// the value in the video block's pointer and its complement in the audio
// block's, so that a dump that never got it (from before, or cut off in
// between) is told apart. The repair places the tracks with it.
//
// The first stream entry's description also names the recording's event
// side file (SideFileChoice), in the size and padding words of its video
// block, which describe the host's buffer and likewise mean nothing in a
// file: a value and its complement. An older reader ignores both; a dump
// without them leaves the choice to the side file's header. The same
// entry's audio block says, in the same form, that every record carries a
// checksum of its sample (record_checksum.h): a record without one is then
// torn, not older.
#ifndef CAPMUX_MP4MUX_RECOVERY_DUMP_H_
#define CAPMUX_MP4MUX_RECOVERY_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "capture/capmux.h"
#include "mp4/sample_entry.h"
#include "platform/file.h"
#include "support/avio_file.h"

namespace capmux {

constexpr char kDumpMagic[] = "mp4.dump.0.0.0.1";
constexpr size_t kDumpMagicSize = sizeof(kDumpMagic) - 1;
constexpr size_t kDumpRecordSize = 4 + sizeof(SampleEntry);
static_assert(kDumpMagicSize == 16 && kDumpRecordSize == 44);

// What the dump header needs to know of one stream.
struct DumpStream {
  const CaptureStreamDesc* desc;
  // The configuration the track is described with, carrying the stream's
  // tag; null when the stream has none.
  const CaptureCodecConfig* config;
  std::optional<int64_t> trackStart{};  // where its track started, once known
};

// Which file holds the recording's events: the side file beside the output
// under its stem, the one named after the whole output path, or none (a
// 'CMP4' recording, or one whose side file could not be made). The repair
// takes the one its dump names, and no other.
enum class SideFileChoice : uint32_t { kNone = 1, kStem = 2, kAlternate = 3 };

// The choice a side file at sidePath (empty: none) is for the output, and
// the path a choice names (empty for none).
SideFileChoice SideFileChoiceOf(const std::wstring& sidePath, const std::wstring& outputPath);
std::wstring SidePathNamed(SideFileChoice choice, const std::wstring& outputPath);

// Writes the header and returns where each stream's entry begins in the dump.
std::vector<int64_t> WriteDumpHeader(AVIOContext* dump, const DumpStream* streams, size_t count,
                                     SideFileChoice sideFile);
void WriteDumpRecord(AVIOContext* dump, uint32_t streamId, const SampleEntry& entry);

// A configuration given while recording goes into the dump as a record of
// its own, where it took effect among the sample records: writing it costs
// its bytes, however long the recording. Its stream id field holds
// kConfigRecordId, which no stream has (an older reader ends its records
// there), and its checksum covers it whole.
constexpr uint32_t kConfigRecordId = 0x464E4F43;  // "CONF"
constexpr size_t kConfigRecordHeadSize = kDumpRecordSize;
// Writes one and returns its size in the dump.
int64_t WriteDumpConfigRecord(AVIOContext* dump, uint32_t streamIndex, const CaptureCodecConfig& config);

// A record on its way to the dump: its sample's bytes are written, and it
// follows them.
struct PendingDumpRecord {
  uint32_t streamId;
  SampleEntry entry;
};

// Stores a track's start in the stream entry at entryOffset, written
// straight to the file (the header is on disk long before).
bool WriteDumpTrackStart(platform::File& dump, int64_t entryOffset, int64_t hostStartDts);
// The track start a stream entry's description holds, if it holds one.
std::optional<int64_t> ReadDumpTrackStart(const CaptureStreamDesc& desc);

// What a repair makes of each record of the dump, in order. The recording
// writes its samples back to back into the media data and their records in
// that order, so each record's bytes begin where the previous record's end.
enum class RecordVerdict {
  kSample,      // a record of the recording's, its bytes in the media data
  // Not a record the recording wrote here: zeros (a write of the dump that
  // never reached the disk), a record torn at a sector (zeros from there on,
  // up to its entries field), one of no media stream, or one that does not
  // follow the one before.
  kNotARecord,
  kPastTheEnd,  // a record whose bytes are not all in the file
};

// Judges the dump's records one after another.
class DumpRecordCheck {
 public:
  // The media data runs from mediaStart to mediaEnd; the dump names
  // mediaStreams media streams.
  DumpRecordCheck(uint64_t mediaStart, uint64_t mediaEnd, size_t mediaStreams)
      : mediaStart_(mediaStart), mediaEnd_(mediaEnd), mediaStreams_(mediaStreams) {}
  // The verdict on the next record; a sample's bytes are where the next
  // record's must begin.
  RecordVerdict Check(uint32_t streamId, const SampleEntry& entry);

 private:
  const uint64_t mediaStart_, mediaEnd_;
  const size_t mediaStreams_;
  std::optional<uint64_t> next_;  // where the next record's bytes must begin
};

// One stream entry as read back: the description (its pointer fields
// cleared), the configuration pointing into the bytes read, and the start.
struct DumpStreamEntry {
  std::unique_ptr<CaptureStreamDesc> desc = std::make_unique<CaptureStreamDesc>();
  CaptureCodecConfig config;
  std::vector<uint8_t> data1, data2;  // PPS or decoder-specific information; SPS
  std::optional<int64_t> trackStart;
  std::optional<SideFileChoice> sideFile;  // in the first entry of a dump that names it
  bool recordsCarryChecksums = false;      // in the first entry of a dump whose records do
};

// The sized fields of a stream entry, in the order they are read.
enum class DumpField { kSps, kPps, kDecoderSpecific };

// Reads a dump the way WriteDumpHeader and WriteDumpRecord wrote it, through
// a buffered byte stream, checking every size against the bytes left before
// it reads or allocates anything.
class DumpReader {
 public:
  DumpReader(platform::File& file, int bufferSize);
  bool valid() const { return io_ != nullptr; }
  AVIOContext* io() const { return io_.get(); }

  // From the start: the magic and the stream count; nothing when the magic
  // is wrong or the dump ends before the count.
  std::optional<uint32_t> ReadStreamCount();
  // The next stream entry; false when it runs past the dump's end. Each
  // sized field's size is told to fieldSize as soon as it is read.
  bool ReadStream(DumpStreamEntry& entry, const std::function<void(DumpField, uint32_t)>& fieldSize);
  // The stream id of the record that follows the header, without moving on;
  // nullopt when no whole record follows.
  std::optional<uint32_t> PeekRecordStream();
  // Calls record(streamId, entry, offset) for every whole sample record from
  // here on, and config(streamIndex, configuration, offset) for every whole
  // configuration record whose checksum holds, until either returns false
  // or the dump ends. A configuration record that is not whole or fails its
  // checksum ends the records (a lost or torn write). Without config, a
  // configuration record is passed over.
  using RecordVisitor = std::function<bool(uint32_t, const SampleEntry&, int64_t)>;
  using ConfigVisitor = std::function<bool(uint32_t, const CaptureCodecConfig&, int64_t)>;
  void ForEachRecord(const RecordVisitor& record, const ConfigVisitor& config = nullptr);
  // Bytes of the dump after the current position.
  int64_t BytesLeft() const;

 private:
  bool Read(void* into, size_t size);
  bool ReadWord(uint32_t* value);

  AvioContextPtr io_;
  int64_t size_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_RECOVERY_DUMP_H_
