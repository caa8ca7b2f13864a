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
#ifndef CAPMUX_MP4MUX_RECOVERY_DUMP_H_
#define CAPMUX_MP4MUX_RECOVERY_DUMP_H_

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

#include "capture/capmux.h"
#include "mp4mux/sample_entry.h"

namespace capmux {

constexpr char kDumpMagic[] = "mp4.dump.0.0.0.1";
constexpr size_t kDumpMagicSize = sizeof(kDumpMagic) - 1;
constexpr size_t kDumpRecordSize = 4 + sizeof(SampleEntry);
static_assert(kDumpMagicSize == 16 && kDumpRecordSize == 44);

// What the dump header needs to know of one stream.
struct DumpStream {
  const CaptureStreamDesc* desc;
  const CaptureCodecConfig* config;  // null when the stream has none
};

void WriteDumpHeader(AVIOContext* dump, const DumpStream* streams, size_t count);
void WriteDumpRecord(AVIOContext* dump, uint32_t streamId, const SampleEntry& entry);

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_RECOVERY_DUMP_H_
