// The event side file (output path with ".exf" for its last extension): the
// host's keyboard, mouse and marker events of a recording, one self-delimiting
// record each, flushed as they come so that a crash keeps all but the last.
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
#ifndef CAPMUX_FFMUX_EVENT_SIDE_FILE_H_
#define CAPMUX_FFMUX_EVENT_SIDE_FILE_H_

#include <cstddef>
#include <cstdint>

#include "capture/capmux.h"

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

}  // namespace capmux

#endif  // CAPMUX_FFMUX_EVENT_SIDE_FILE_H_
