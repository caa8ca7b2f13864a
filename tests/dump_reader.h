// Reads a recovery dump back, independently of the module's own code, for
// checking what the recorder wrote.
#ifndef CAPMUX_TESTS_DUMP_READER_H_
#define CAPMUX_TESTS_DUMP_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/capmux.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace capmux::testing {

struct DumpStreamEntry {
  size_t offset = 0;  // where the entry begins in the dump
  CaptureStreamDesc desc;
  uint32_t configKind = 0;
  uint32_t streamTag = 0;
  std::vector<uint8_t> sps, pps, decoderSpecific;
};

struct DumpRecord {
  uint32_t streamId;
  uint64_t pos;
  int64_t dts;
  uint32_t size, samplesInChunk, chunkNumber, entries;
  int32_t cts;
  uint32_t flags;
};

// A configuration given while recording, among the sample records.
struct DumpConfigRecord {
  size_t samplesBefore = 0;  // sample records before it
  uint32_t streamIndex = 0, kind = 0, streamTag = 0, checksum = 0;
  std::vector<uint8_t> data2, data1;  // kind 1: SPS, PPS; kind 2: -, decoder-specific information
};

constexpr uint32_t kConfigRecordId = 0x464E4F43;  // "CONF"

struct Dump {
  size_t headerSize = 0;
  std::vector<DumpStreamEntry> streams;
  std::vector<DumpRecord> records;
  std::vector<DumpConfigRecord> configs;
  size_t trailingBytes = 0;  // bytes after the last whole record
};

// The checksum a record carries in chunkNumber (flags bit 2): XXH3 over the
// sample's stored bytes, then stream id, pos, size, dts, cts and flags,
// little-endian, its low 32 bits.
inline uint32_t RecordChecksum(const std::vector<uint8_t>& sample, const DumpRecord& r) {
  uint8_t fields[32];
  uint8_t* p = fields;
  auto put = [&p](const void* value, size_t size) {
    std::memcpy(p, value, size);
    p += size;
  };
  put(&r.streamId, 4);
  put(&r.pos, 8);
  put(&r.size, 4);
  put(&r.dts, 8);
  put(&r.cts, 4);
  put(&r.flags, 4);
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, sample.data(), sample.size());
  XXH3_64bits_update(&state, fields, sizeof fields);
  return static_cast<uint32_t>(XXH3_64bits_digest(&state));
}

class ByteReader {
 public:
  explicit ByteReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool Has(size_t n) const { return bytes_.size() - pos_ >= n; }
  template <typename T>
  T Read() {
    T value{};
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::vector<uint8_t> ReadBytes(size_t n) {
    std::vector<uint8_t> out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                             bytes_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// Nothing when the header is not a well-formed dump header.
inline std::optional<Dump> ParseDump(const std::vector<uint8_t>& bytes) {
  ByteReader in(bytes);
  if (!in.Has(20) || std::memcmp(bytes.data(), "mp4.dump.0.0.0.1", 16) != 0) return std::nullopt;
  in.ReadBytes(16);
  Dump dump;
  const auto count = in.Read<uint32_t>();
  for (uint32_t i = 0; i < count; ++i) {
    DumpStreamEntry entry;
    if (!in.Has(sizeof(CaptureStreamDesc) + 8)) return std::nullopt;
    entry.offset = in.pos();
    entry.desc = in.Read<CaptureStreamDesc>();
    entry.configKind = in.Read<uint32_t>();
    entry.streamTag = in.Read<uint32_t>();
    auto sized = [&in]() -> std::optional<std::vector<uint8_t>> {
      if (!in.Has(4)) return std::nullopt;
      const auto size = in.Read<uint32_t>();
      if (!in.Has(size)) return std::nullopt;
      return in.ReadBytes(size);
    };
    if (entry.configKind == 1) {
      auto sps = sized();
      auto pps = sps ? sized() : std::nullopt;
      if (!pps) return std::nullopt;
      entry.sps = *sps;
      entry.pps = *pps;
    } else if (entry.configKind == 2) {
      auto dsi = sized();
      if (!dsi) return std::nullopt;
      entry.decoderSpecific = *dsi;
    }
    dump.streams.push_back(std::move(entry));
  }
  dump.headerSize = in.pos();
  while (in.Has(44)) {
    DumpRecord r{};
    r.streamId = in.Read<uint32_t>();
    if (r.streamId == kConfigRecordId) {
      DumpConfigRecord c;
      c.samplesBefore = dump.records.size();
      c.streamIndex = in.Read<uint32_t>();
      c.kind = in.Read<uint32_t>();
      c.streamTag = in.Read<uint32_t>();
      const auto size2 = in.Read<uint32_t>(), size1 = in.Read<uint32_t>();
      c.checksum = in.Read<uint32_t>();
      in.ReadBytes(16);
      if (!in.Has(size_t{size2} + size1)) break;
      c.data2 = in.ReadBytes(size2);
      c.data1 = in.ReadBytes(size1);
      dump.configs.push_back(std::move(c));
      continue;
    }
    r.pos = in.Read<uint64_t>();
    r.dts = in.Read<int64_t>();
    r.size = in.Read<uint32_t>();
    r.samplesInChunk = in.Read<uint32_t>();
    r.chunkNumber = in.Read<uint32_t>();
    r.entries = in.Read<uint32_t>();
    r.cts = in.Read<int32_t>();
    r.flags = in.Read<uint32_t>();
    dump.records.push_back(r);
  }
  dump.trailingBytes = in.left();
  return dump;
}

// The dump as an earlier build wrote it: its records without checksums and
// its first entry without the word that says they carry them (a dump of
// sample records alone).
inline std::vector<uint8_t> AsEarlierBuildDump(std::vector<uint8_t> bytes) {
  const std::optional<Dump> dump = ParseDump(bytes);
  if (!dump || dump->streams.empty()) return bytes;
  const size_t mark = dump->streams[0].offset + offsetof(CaptureStreamDesc, audioExt) +
                      offsetof(CaptureExtBlock, bufferSize);
  std::memset(bytes.data() + mark, 0, 8);
  for (size_t at = dump->headerSize; at + 44 <= bytes.size(); at += 44) {
    std::memset(bytes.data() + at + 4 + 24, 0, 4);  // chunkNumber
    bytes[at + 4 + 36] &= static_cast<uint8_t>(~4u);  // the checksum's flag
  }
  return bytes;
}

// How many of the dump's first records a repair takes, when the samples'
// bytes in the output are as written: records while each names a media
// stream, is whole (one sample, one entry), begins where the one before
// ends (the first at mediaStart or later) and has its bytes within the
// output's fileSize bytes.
inline size_t RepairableRecords(const Dump& dump, uint64_t fileSize, size_t mediaStreams, uint64_t mediaStart) {
  size_t n = 0;
  uint64_t next = mediaStart;
  for (const DumpRecord& r : dump.records) {
    const bool follows = n == 0 ? r.pos >= mediaStart : r.pos == next;
    if (r.streamId >= mediaStreams || r.samplesInChunk != 1 || r.entries != 1 || !follows ||
        r.pos + r.size > fileSize) {
      break;
    }
    next = r.pos + r.size;
    ++n;
  }
  return n;
}

// Per media stream, how many samples of it those records hold.
inline std::vector<size_t> RepairableSamples(const Dump& dump, uint64_t fileSize, size_t mediaStreams,
                                             uint64_t mediaStart) {
  std::vector<size_t> counts(mediaStreams, 0);
  const size_t records = RepairableRecords(dump, fileSize, mediaStreams, mediaStart);
  for (size_t i = 0; i < records; ++i) ++counts[dump.records[i].streamId];
  return counts;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_DUMP_READER_H_
