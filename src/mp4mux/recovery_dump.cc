#include "mp4mux/recovery_dump.h"

#include <cstring>

namespace capmux {
namespace {

constexpr int64_t kTrackStartAt = offsetof(CaptureStreamDesc, videoExt) + offsetof(CaptureExtBlock, buffer);
constexpr int64_t kTrackStartCheckAt = offsetof(CaptureStreamDesc, audioExt) + offsetof(CaptureExtBlock, buffer);

void StoreTrackStart(CaptureStreamDesc& desc, int64_t hostStartDts) {
  const int64_t check = ~hostStartDts;
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + kTrackStartAt, &hostStartDts, sizeof hostStartDts);
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + kTrackStartCheckAt, &check, sizeof check);
}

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

std::vector<int64_t> WriteDumpHeader(AVIOContext* dump, const DumpStream* streams, size_t count) {
  std::vector<int64_t> entries;
  entries.reserve(count);
  WriteBytes(dump, kDumpMagic, kDumpMagicSize);
  avio_wl32(dump, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const DumpStream& stream = streams[i];
    entries.push_back(avio_tell(dump));
    // The host's pointers mean nothing here; the track start goes there.
    CaptureStreamDesc desc = *stream.desc;
    desc.videoExt.buffer = nullptr;
    desc.audioExt.buffer = nullptr;
    if (stream.trackStart) StoreTrackStart(desc, *stream.trackStart);
    WriteBytes(dump, &desc, sizeof desc);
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
  return entries;
}

void WriteDumpRecord(AVIOContext* dump, uint32_t streamId, const SampleEntry& entry) {
  uint8_t record[kDumpRecordSize];
  std::memcpy(record, &streamId, 4);
  std::memcpy(record + 4, &entry, sizeof entry);
  WriteBytes(dump, record, sizeof record);
}


bool WriteDumpTrackStart(platform::File& dump, int64_t entryOffset, int64_t hostStartDts) {
  const int64_t check = ~hostStartDts;
  // The value first: until its check follows, the entry holds no start.
  return dump.WriteAt(entryOffset + kTrackStartAt, &hostStartDts, sizeof hostStartDts) >= 0 &&
         dump.WriteAt(entryOffset + kTrackStartCheckAt, &check, sizeof check) >= 0;
}

std::optional<int64_t> ReadDumpTrackStart(const CaptureStreamDesc& desc) {
  int64_t value = 0, check = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&desc) + kTrackStartAt, sizeof value);
  std::memcpy(&check, reinterpret_cast<const uint8_t*>(&desc) + kTrackStartCheckAt, sizeof check);
  if (check != ~value) return std::nullopt;
  return value;
}

}  // namespace capmux
