#include "mp4mux/recovery_dump.h"

#include <cstring>

namespace capmux {
namespace {

void WriteBytes(AVIOContext* dump, const void* data, size_t size) {
  if (size > 0) avio_write(dump, static_cast<const unsigned char*>(data), static_cast<int>(size));
}

// A configuration field's bytes: nothing for a negative size or null data.
void WriteSizedBytes(AVIOContext* dump, const uint8_t* data, int32_t size) {
  const uint32_t usable = data != nullptr && size > 0 ? static_cast<uint32_t>(size) : 0;
  avio_wl32(dump, usable);
  WriteBytes(dump, data, usable);
}

}  // namespace

void WriteDumpHeader(AVIOContext* dump, const DumpStream* streams, size_t count) {
  WriteBytes(dump, kDumpMagic, kDumpMagicSize);
  avio_wl32(dump, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const DumpStream& stream = streams[i];
    WriteBytes(dump, stream.desc, sizeof(CaptureStreamDesc));
    const CaptureCodecConfig* config = stream.config;
    avio_wl32(dump, config != nullptr ? config->kind : 0);
    avio_wl32(dump, config != nullptr ? config->streamTag : 0);
    if (config == nullptr) continue;
    if (config->kind == kCaptureConfigH264ParameterSets) {
      WriteSizedBytes(dump, config->data2, config->size2);  // SPS
      WriteSizedBytes(dump, config->data1, config->size1);  // PPS
    } else if (config->kind == kCaptureConfigDecoderSpecific) {
      WriteSizedBytes(dump, config->data1, config->size1);
    }
  }
}

void WriteDumpRecord(AVIOContext* dump, uint32_t streamId, const SampleEntry& entry) {
  uint8_t record[kDumpRecordSize];
  std::memcpy(record, &streamId, 4);
  std::memcpy(record + 4, &entry, sizeof entry);
  WriteBytes(dump, record, sizeof record);
}

}  // namespace capmux
