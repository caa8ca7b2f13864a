// The event side file (beside the output: its file name with ".exf" for its
// extension): the host's keyboard, mouse and marker events of a recording,
// one self-delimiting record each, written as they come so that a crash keeps
// all but the last.
// Little-endian, no padding. D = event streams, W = streams of all kinds.
//
//   0            "CPTF", D
//   8            D x (stream id, FourCC, 0)
//   8 + 12D      W, W x (stream id, stream tag)
//   H            index offset (u64), 0, "EXID", record count     H = 12 + 12D + 8W
//   H + 20       records: 0xAF, index entry (32 bytes), payload, 0xDF
//   index offset the index table: every record's entry again, in order
//
// Until the file is completed the index offset and the record count are 0.
#ifndef CAPMUX_EVENTS_EVENT_SIDE_FILE_H_
#define CAPMUX_EVENTS_EVENT_SIDE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capmux.h"
#include "events/stream_table.h"

namespace capmux {

constexpr uint32_t kSideFileMagic = CaptureFourCC("CPTF");
constexpr uint32_t kSideFileIndexTag = CaptureFourCC("EXID");
constexpr uint8_t kRecordStart = 0xAF;
constexpr uint8_t kRecordEnd = 0xDF;
constexpr size_t kIndexHeaderSize = 20;
// The markers and the index entry around each payload.
constexpr size_t kRecordOverhead = 34;
constexpr wchar_t kSideFileSuffix[] = L".exf";

struct EventIndexEntry {
  uint32_t streamId;
  uint32_t reserved4;
  uint64_t payloadOffset;  // record start + 33
  int64_t pts;             // 100-ns units
  uint32_t size;           // payload bytes
  uint32_t reserved28;
};
static_assert(sizeof(EventIndexEntry) == 32);
static_assert(offsetof(EventIndexEntry, payloadOffset) == 8);
static_assert(offsetof(EventIndexEntry, pts) == 16);
static_assert(offsetof(EventIndexEntry, size) == 24);

// Offset of the index header for D event streams and W streams in all.
constexpr uint64_t SideFileIndexHeaderOffset(uint64_t eventStreams, uint64_t streams) {
  return 12 + 12 * eventStreams + 8 * streams;
}

// Offset of the tag of the stream at position (in the order added) for D
// event streams: the second word of its entry in the stream tag table.
constexpr uint64_t SideFileStreamTagOffset(uint64_t eventStreams, uint64_t position) {
  return 12 + 12 * eventStreams + 8 * position + 4;
}

// The side file's path for an output path: the output's file name with its
// last extension (after its last '.', a leading '.' not counting) replaced
// by ".exf", or ".exf" appended to a name without one. Only the file name is
// cut, never a folder: "cam.1/out" gives "cam.1/out.exf". An output that is
// itself named *.exf gets the alternate path instead.
std::wstring SidePathFor(const std::wstring& outputPath);

// The side file's path when the first choice is taken by a file this
// recording did not make (outputs "take.mp4" and "take.mov" share
// "take.exf"): the whole output path with ".exf" appended, which names this
// recording alone.
std::wstring AlternateSidePathFor(const std::wstring& outputPath);

// The header of a side file up to the index header: "CPTF", the event stream
// table and the stream tag table. The writer starts each file with these
// bytes; the repair takes a side file for a recording's own only when it
// starts with them.
std::vector<uint8_t> SideFileHeader(const StreamTable& streams);

// Whether the file at path begins with the header of a side file that names
// exactly the event streams and the streams of the table. The tags are
// compared only when compareTags: a stream's tag may change while recording,
// and the side file learns it first.
bool SideFileStartsWithHeader(const std::wstring& path, const StreamTable& streams, bool compareTags);

// Writes the tag the table now gives the stream at position into the header
// of the side file at sidePath, in place, through a handle of its own (the
// side file's thread goes on appending records meanwhile), and syncs it.
// False when it could not be written.
bool WriteSideFileStreamTag(const std::wstring& sidePath, const StreamTable& streams, size_t position);

// The 20-byte index header: where the index starts, a zero word, "EXID" and
// the record count. Written as zeros after SideFileHeader, completed at the
// end at SideFileIndexHeaderOffset.
std::vector<uint8_t> SideFileIndexHeader(uint64_t indexOffset, uint32_t recordCount);

}  // namespace capmux

#endif  // CAPMUX_EVENTS_EVENT_SIDE_FILE_H_
