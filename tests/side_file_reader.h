// Reads an event side file (or the payload of a recording's 'skip' box that
// carries one) back, independently of the module's code.
#ifndef CAPMUX_TESTS_SIDE_FILE_READER_H_
#define CAPMUX_TESTS_SIDE_FILE_READER_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "dump_reader.h"

namespace capmux::testing {

// The layout adds up to 32 bytes with no padding, and the parser relies on that: it reads each
// entry whole with Read<SideIndexEntry> and memcpy of 32 bytes, so changing a field's type or
// order changes the format being read.
struct SideIndexEntry {
  uint32_t streamId = 0, reserved4 = 0;
  uint64_t payloadOffset = 0;
  int64_t pts = 0;
  uint32_t size = 0, reserved28 = 0;
  bool operator==(const SideIndexEntry&) const = default;
};

struct SideRecord {
  SideIndexEntry entry;
  std::vector<uint8_t> payload;
  uint64_t start = 0;  // offset of its 0xAF
};

struct SideFile {
  std::vector<std::pair<uint32_t, uint32_t>> eventStreams;  // id, FourCC
  std::vector<std::pair<uint32_t, uint32_t>> streamTags;    // id, tag
  uint64_t indexHeaderAt = 0;
  uint64_t indexOffset = 0;
  uint32_t recordCount = 0;
  std::vector<SideRecord> records;       // whole records, from the first on
  std::vector<SideIndexEntry> index;     // the index table, when the header points at one
  size_t size = 0;
};

// Returns nothing when the header, the two stream tables or the index header are cut short, or
// when a reserved word is nonzero; the record loop instead just stops at the first frame that is
// malformed, so a partly written file still yields its whole records.
inline std::optional<SideFile> ParseSideFile(const std::vector<uint8_t>& bytes) {
  ByteReader in(bytes);
  // Eight bytes are the four-byte tag plus the event count read next.
  if (!in.Has(8) || std::memcmp(bytes.data(), "CPTF", 4) != 0) return std::nullopt;
  in.ReadBytes(4);
  SideFile side;
  side.size = bytes.size();
  const auto events = in.Read<uint32_t>();
  for (uint32_t i = 0; i < events; ++i) {
    if (!in.Has(12)) return std::nullopt;
    const auto id = in.Read<uint32_t>(), code = in.Read<uint32_t>();
    // The third word of each event entry must be zero.
    if (in.Read<uint32_t>() != 0) return std::nullopt;
    side.eventStreams.emplace_back(id, code);
  }
  if (!in.Has(4)) return std::nullopt;
  const auto streams = in.Read<uint32_t>();
  for (uint32_t i = 0; i < streams; ++i) {
    if (!in.Has(8)) return std::nullopt;
    const auto id = in.Read<uint32_t>(), tag = in.Read<uint32_t>();
    side.streamTags.emplace_back(id, tag);
  }
  // Twenty bytes: an 8-byte index offset, a zero word, the "EXID" tag and a 4-byte record count.
  side.indexHeaderAt = in.pos();
  if (!in.Has(20)) return std::nullopt;
  side.indexOffset = in.Read<uint64_t>();
  if (in.Read<uint32_t>() != 0 || std::memcmp(bytes.data() + in.pos(), "EXID", 4) != 0) return std::nullopt;
  in.Read<uint32_t>();
  side.recordCount = in.Read<uint32_t>();
  // A record is tried only while a start marker and a full 32-byte entry fit.
  while (in.Has(1 + sizeof(SideIndexEntry)) && bytes[in.pos()] == 0xAF) {
    SideRecord record;
    record.start = in.pos();
    in.ReadBytes(1);
    record.entry = in.Read<SideIndexEntry>();
    // The payload and its closing byte must fit; widening to 64 bits keeps size + 1 from wrapping.
    if (!in.Has(uint64_t{record.entry.size} + 1)) break;
    record.payload = in.ReadBytes(record.entry.size);
    if (in.Read<uint8_t>() != 0xDF) break;
    side.records.push_back(std::move(record));
  }
  // The table is read only when its offset is nonzero and the table fits, e.g. 3 entries at offset
  // 100 need 196 bytes.
  if (side.indexOffset != 0 && side.indexOffset + uint64_t{side.recordCount} * 32 <= bytes.size()) {
    for (uint32_t i = 0; i < side.recordCount; ++i) {
      SideIndexEntry entry;
      std::memcpy(&entry, bytes.data() + side.indexOffset + i * 32, 32);
      side.index.push_back(entry);
    }
  }
  return side;
}

// The payload of the last top-level box when it is a 'skip' box, or nothing.
inline std::optional<std::vector<uint8_t>> TrailingSkipPayload(const std::vector<uint8_t>& file) {
  size_t at = 0;
  std::optional<std::vector<uint8_t>> payload;
  while (at + 8 <= file.size()) {
    // A box's first four bytes are its size, big-endian.
    uint64_t size = uint64_t{file[at]} << 24 | uint64_t{file[at + 1]} << 16 | uint64_t{file[at + 2]} << 8 | file[at + 3];
    size_t header = 8;
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
    if (size == 1 && at + 16 <= file.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | file[at + 8 + i];
      header = 16;
    }
    // A size of 0 means the box runs to the end of the file.
    if (size == 0) size = file.size() - at;
    if (size < header || at + size > file.size()) return std::nullopt;
    if (std::memcmp(file.data() + at + 4, "skip", 4) == 0) {
      payload = std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(at + header),
                                     file.begin() + static_cast<ptrdiff_t>(at + size));
    } else {
      // Any later box that is not 'skip' clears an earlier payload, so only a trailing one is
      // returned.
      payload.reset();
    }
    // The check above makes size at least 8, so the walk always advances.
    at += size;
  }
  return payload;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_SIDE_FILE_READER_H_
