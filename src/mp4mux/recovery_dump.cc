/*
 * Writes and reads the recovery dump. WriteDumpHeader lays out the magic, the stream count and
 * each stream's description and codec configuration. WriteDumpRecord and WriteDumpConfigRecord
 * then append 44-byte sample records and checksummed configuration records, and
 * WriteDumpTrackStart later patches a stream entry directly in the file. The extra facts (track
 * start, side-file choice, record format) sit in description words that mean nothing on disk, each
 * stored as a value plus its bitwise complement so that a missing or torn pair reads as absent.
 * DumpReader reads this layout back, and DumpRecordCheck judges sample records one after another.
 */
#include "mp4mux/recovery_dump.h"

#include <cstring>

#include "events/event_side_file.h"
#include "mp4mux/record_checksum.h"

namespace capmux {
namespace {

// The track start and its complement occupy the buffer pointer slots of the video and audio
// blocks, each written as an int64_t.
constexpr int64_t kTrackStartAt = offsetof(CaptureStreamDesc, videoExt) + offsetof(CaptureExtBlock, buffer);
constexpr int64_t kTrackStartCheckAt = offsetof(CaptureStreamDesc, audioExt) + offsetof(CaptureExtBlock, buffer);
// The side-file choice and the record-format marker use the bufferSize and padding words of the
// video and audio blocks. The static_asserts require each check word to sit right after its value
// and inside the description.
constexpr size_t kSideFileAt = offsetof(CaptureStreamDesc, videoExt) + offsetof(CaptureExtBlock, bufferSize);
constexpr size_t kSideFileCheckAt = offsetof(CaptureStreamDesc, videoExt) + offsetof(CaptureExtBlock, padding);
static_assert(kSideFileCheckAt == kSideFileAt + 4 && kSideFileCheckAt + 4 <= sizeof(CaptureStreamDesc));
constexpr size_t kRecordFormAt = offsetof(CaptureStreamDesc, audioExt) + offsetof(CaptureExtBlock, bufferSize);
constexpr size_t kRecordFormCheckAt = offsetof(CaptureStreamDesc, audioExt) + offsetof(CaptureExtBlock, padding);
static_assert(kRecordFormCheckAt == kRecordFormAt + 4 && kRecordFormCheckAt + 4 <= sizeof(CaptureStreamDesc));
// The value in the first entry that says every record carries a checksum.
constexpr uint32_t kRecordsCarryChecksums = 1;

// A configuration record's first 44 bytes, as they lie in the dump.
struct ConfigRecordHead {
  // Holding kConfigRecordId in the first word is what lets the reader tell this head from a sample
  // record, whose first word is a stream id.
  uint32_t id = kConfigRecordId;
  uint32_t streamIndex = 0;  // in AddStream order, as the header's entries
  uint32_t kind = 0;
  uint32_t streamTag = 0;
  uint32_t size2 = 0;  // kind 1: the SPS
  uint32_t size1 = 0;  // kind 1: the PPS; kind 2: the decoder-specific information
  uint32_t checksum = 0;
  // Pads the head to exactly the size of a sample record, so the reader can take either kind in
  // one 44-byte read.
  uint32_t zero[4] = {};
};
// The reader copies the head straight out of the 44 bytes it read, so its size and the checksum's
// offset must stay fixed.
static_assert(sizeof(ConfigRecordHead) == kConfigRecordHeadSize);
static_assert(offsetof(ConfigRecordHead, checksum) == 24);

// Over the head (its checksum 0), then the bytes.
uint32_t ConfigRecordChecksum(ConfigRecordHead head, const std::vector<uint8_t>& data2,
                              const std::vector<uint8_t>& data1) {
  // head is a copy, so zeroing it leaves the caller's head alone. The writer calls this before
  // setting the field and the reader after reading it, and both hash a 0 there.
  head.checksum = 0;
  return ChecksumOfPieces({{&head, sizeof head}, {data2.data(), data2.size()}, {data1.data(), data1.size()}});
}

void StoreTrackStart(CaptureStreamDesc& desc, int64_t hostStartDts) {
  // For example, a start of 0 stores a check of -1 (all bits set), so a zeroed pair never reads as
  // a start of 0.
  const int64_t check = ~hostStartDts;
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + kTrackStartAt, &hostStartDts, sizeof hostStartDts);
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + kTrackStartCheckAt, &check, sizeof check);
}

// A value and its complement in two words of desc, which a torn or older
// header cannot hold by chance.
void StoreChecked(CaptureStreamDesc& desc, size_t at, size_t checkAt, uint32_t value) {
  const uint32_t check = ~value;
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + at, &value, sizeof value);
  std::memcpy(reinterpret_cast<uint8_t*>(&desc) + checkAt, &check, sizeof check);
}

std::optional<uint32_t> ReadChecked(const CaptureStreamDesc& desc, size_t at, size_t checkAt) {
  uint32_t value = 0, check = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&desc) + at, sizeof value);
  std::memcpy(&check, reinterpret_cast<const uint8_t*>(&desc) + checkAt, sizeof check);
  // Any pair whose second word is not the exact complement of the first yields nothing, including
  // two zero words or a half-written pair.
  if (check != ~value) return std::nullopt;
  return value;
}

void StoreSideFileChoice(CaptureStreamDesc& desc, SideFileChoice choice) {
  StoreChecked(desc, kSideFileAt, kSideFileCheckAt, static_cast<uint32_t>(choice));
}

std::optional<SideFileChoice> ReadSideFileChoice(const CaptureStreamDesc& desc) {
  const std::optional<uint32_t> value = ReadChecked(desc, kSideFileAt, kSideFileCheckAt);
  if (!value) return std::nullopt;
  // A pair that checks out but holds no known choice still yields nothing, the same as when no
  // choice was stored.
  switch (static_cast<SideFileChoice>(*value)) {
    case SideFileChoice::kNone:
    case SideFileChoice::kStem:
    case SideFileChoice::kAlternate:
      return static_cast<SideFileChoice>(*value);
  }
  return std::nullopt;
}

void WriteBytes(AVIOContext* dump, const void* data, size_t size) {
  // Zero-size writes are skipped, so the data pointer of an empty vector never reaches avio_write.
  if (size > 0) avio_write(dump, static_cast<const unsigned char*>(data), static_cast<int>(size));
}

// A configuration field's bytes: nothing for a negative size or null data.
void WriteSizedBytes(AVIOContext* dump, const uint8_t* data, int32_t size) {
  // A non-positive size or null data writes a size of 0 and no bytes, so the reader sees an empty
  // field and never a negative length.
  const uint32_t usable = data != nullptr && size > 0 ? static_cast<uint32_t>(size) : 0;
  avio_wl32(dump, usable);
  WriteBytes(dump, data, usable);
}

}  // namespace

// Entries are written in the order of streams. The returned offsets are what WriteDumpTrackStart
// later needs to patch each entry in place.
std::vector<int64_t> WriteDumpHeader(AVIOContext* dump, const DumpStream* streams, size_t count,
                                     SideFileChoice sideFile) {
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
    // Only the first entry gets the side-file choice and the checksum marker; the other entries
    // keep the host's words in those slots.
    if (i == 0) {
      StoreSideFileChoice(desc, sideFile);
      StoreChecked(desc, kRecordFormAt, kRecordFormCheckAt, kRecordsCarryChecksums);
    }
    WriteBytes(dump, &desc, sizeof desc);
    const CaptureCodecConfig* config = stream.config;
    // The kind and tag words are always written, as 0 when there is no configuration, so every
    // entry has them.
    avio_wl32(dump, config != nullptr ? config->kind : 0);
    avio_wl32(dump, config != nullptr ? config->streamTag : 0);
    if (config == nullptr) continue;
    // Any other kind writes no sized fields. ReadStream branches on the same two kinds, so the
    // writer and the reader must stay in step.
    if (config->kind == kCaptureConfigH264ParameterSets) {
      WriteSizedBytes(dump, config->data2, config->size2);  // SPS
      WriteSizedBytes(dump, config->data1, config->size1);  // PPS
    } else if (config->kind == kCaptureConfigDecoderSpecific) {
      WriteSizedBytes(dump, config->data1, config->size1);
    }
  }
  return entries;
}

SideFileChoice SideFileChoiceOf(const std::wstring& sidePath, const std::wstring& outputPath) {
  if (sidePath.empty()) return SideFileChoice::kNone;
  // Gives kStem only when sidePath equals the stem-derived path for this output; any other
  // non-empty path is kAlternate.
  return sidePath == SidePathFor(outputPath) ? SideFileChoice::kStem : SideFileChoice::kAlternate;
}

std::wstring SidePathNamed(SideFileChoice choice, const std::wstring& outputPath) {
  switch (choice) {
    case SideFileChoice::kStem:
      return SidePathFor(outputPath);
    case SideFileChoice::kAlternate:
      return AlternateSidePathFor(outputPath);
    case SideFileChoice::kNone:
      break;
  }
  // kNone, and any value outside the enum, gives an empty path.
  return {};
}

// The bytes are copied into vectors first, so the sizes in the head, the checksum and the bytes
// written all come from the same buffers.
int64_t WriteDumpConfigRecord(AVIOContext* dump, uint32_t streamIndex, const CaptureCodecConfig& config) {
  ConfigRecordHead head;
  head.streamIndex = streamIndex;
  head.kind = config.kind;
  head.streamTag = config.streamTag;
  // What the header keeps of each kind: kind 1 both sets, kind 2 data1.
  const bool sets = config.kind == kCaptureConfigH264ParameterSets;
  const bool specific = sets || config.kind == kCaptureConfigDecoderSpecific;
  auto bytesOf = [](const uint8_t* data, int32_t size) {
    return data != nullptr && size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
  };
  // For example, a kind 2 configuration with size2 of 10 still records size2 as 0 and writes no
  // data2 bytes.
  const std::vector<uint8_t> data2 = sets ? bytesOf(config.data2, config.size2) : std::vector<uint8_t>();
  const std::vector<uint8_t> data1 = specific ? bytesOf(config.data1, config.size1) : std::vector<uint8_t>();
  head.size2 = static_cast<uint32_t>(data2.size());
  head.size1 = static_cast<uint32_t>(data1.size());
  head.checksum = ConfigRecordChecksum(head, data2, data1);
  WriteBytes(dump, &head, sizeof head);
  WriteBytes(dump, data2.data(), data2.size());
  WriteBytes(dump, data1.data(), data1.size());
  // The returned size is 44 plus both payloads; an SPS of 25 bytes and a PPS of 4 give 73.
  return static_cast<int64_t>(sizeof head + data2.size() + data1.size());
}

// The stream id and the raw SampleEntry bytes are put together in one buffer and go out in a
// single write of 44 bytes.
void WriteDumpRecord(AVIOContext* dump, uint32_t streamId, const SampleEntry& entry) {
  uint8_t record[kDumpRecordSize];
  std::memcpy(record, &streamId, 4);
  std::memcpy(record + 4, &entry, sizeof entry);
  WriteBytes(dump, record, sizeof record);
}


// Writes at absolute offsets in the file rather than through the buffered stream, because the
// header was written long before. entryOffset comes from WriteDumpHeader. Returns false if either
// write fails.
bool WriteDumpTrackStart(platform::File& dump, int64_t entryOffset, int64_t hostStartDts) {
  const int64_t check = ~hostStartDts;
  // The value first: until its check follows, the entry holds no start.
  return dump.WriteAt(entryOffset + kTrackStartAt, &hostStartDts, sizeof hostStartDts) >= 0 &&
         dump.WriteAt(entryOffset + kTrackStartCheckAt, &check, sizeof check) >= 0;
}

// A start is reported only when the audio slot holds the exact complement of the video slot.
std::optional<int64_t> ReadDumpTrackStart(const CaptureStreamDesc& desc) {
  int64_t value = 0, check = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&desc) + kTrackStartAt, sizeof value);
  std::memcpy(&check, reinterpret_cast<const uint8_t*>(&desc) + kTrackStartCheckAt, sizeof check);
  if (check != ~value) return std::nullopt;
  return value;
}

RecordVerdict DumpRecordCheck::Check(uint32_t streamId, const SampleEntry& entry) {
  // Zeros fail here (a samplesInChunk of 0), as does a record torn at a
  // sector up to its entries field. One torn later reads as whole: its
  // composition offset and flags may be 0 in a record as written, so no
  // rule tells them apart. Its sample's bytes are checked all the same; what
  // such a tear costs is that sample's offset and key flag.
  if (streamId >= mediaStreams_ || entry.samplesInChunk != 1 || entry.entries != 1) return RecordVerdict::kNotARecord;
  // Only the first record may begin after the media data's start (tests
  // leave a hole there).
  if (next_ ? entry.pos != *next_ : entry.pos < mediaStart_) return RecordVerdict::kNotARecord;
  // The size test uses a subtraction so that pos + size cannot overflow. With mediaEnd_ 1000, pos
  // 900 and size 150, 150 > 100 gives kPastTheEnd.
  if (entry.pos > mediaEnd_ || entry.size > mediaEnd_ - entry.pos) return RecordVerdict::kPastTheEnd;
  // Only an accepted sample moves next_, so a rejected record leaves the expected position where
  // it was.
  next_ = entry.pos + entry.size;
  return RecordVerdict::kSample;
}

// The file size is taken once here, and BytesLeft measures against it, so bytes added to the file
// later are not counted.
DumpReader::DumpReader(platform::File& file, int bufferSize)
    : io_(MakeFileReader(&file, bufferSize)), size_(file.Size()) {
  // The byte stream starts where it believes the file is: at its start.
  file.Seek(0, platform::SeekOrigin::kBegin);
  // The stream is only repositioned when it was created; valid() reports whether it was.
  if (io_) avio_seek(io_.get(), 0, SEEK_SET);
}

bool DumpReader::Read(void* into, size_t size) {
  // Succeeds only on a full read. A zero-size read succeeds without touching the stream, so the
  // data pointers of empty vectors can be passed.
  return size == 0 || avio_read(io_.get(), static_cast<unsigned char*>(into), static_cast<int>(size)) ==
                          static_cast<int>(size);
}

bool DumpReader::ReadWord(uint32_t* value) { return Read(value, sizeof *value); }

int64_t DumpReader::BytesLeft() const { return size_ - avio_tell(io_.get()); }

std::optional<uint32_t> DumpReader::ReadStreamCount() {
  // Seeks back to offset 0 every time, so this can restart reading from any position. The count
  // itself is not checked against the file size.
  avio_seek(io_.get(), 0, SEEK_SET);
  uint8_t magic[kDumpMagicSize];
  uint32_t count = 0;
  if (!Read(magic, sizeof magic) || std::memcmp(magic, kDumpMagic, kDumpMagicSize) != 0 || !ReadWord(&count)) {
    return std::nullopt;
  }
  return count;
}

bool DumpReader::ReadStream(DumpStreamEntry& entry, const std::function<void(DumpField, uint32_t)>& fieldSize) {
  // Room is checked for the description and the kind and tag words together, and the three reads
  // below rely on this check.
  if (BytesLeft() < static_cast<int64_t>(sizeof(CaptureStreamDesc) + 8)) return false;
  Read(entry.desc.get(), sizeof(CaptureStreamDesc));
  entry.trackStart = ReadDumpTrackStart(*entry.desc);
  entry.sideFile = ReadSideFileChoice(*entry.desc);
  // True only when the pair checks out and holds exactly kRecordsCarryChecksums.
  entry.recordsCarryChecksums =
      ReadChecked(*entry.desc, kRecordFormAt, kRecordFormCheckAt) == std::optional<uint32_t>(kRecordsCarryChecksums);
  // Pointers stored in the file mean nothing in this process.
  entry.desc->videoExt.buffer = nullptr;
  entry.desc->audioExt.buffer = nullptr;
  ReadWord(&entry.config.kind);
  ReadWord(&entry.config.streamTag);
  auto readField = [&](DumpField field, std::vector<uint8_t>& bytes) {
    uint32_t size = 0;
    if (!ReadWord(&size)) return false;
    // fieldSize is told the size before it is checked, so a caller also sees the size of a field
    // that then fails.
    fieldSize(field, size);
    // The size is checked against the bytes left and INT32_MAX before resize, so a garbled size
    // cannot make it allocate more than the file holds.
    if (static_cast<int64_t>(size) > BytesLeft() || size > static_cast<uint32_t>(INT32_MAX)) return false;
    bytes.resize(size);
    return Read(bytes.data(), size);
  };
  // Kinds other than these carry no bytes: the host may give any kind.
  if (entry.config.kind == kCaptureConfigH264ParameterSets) {
    if (!readField(DumpField::kSps, entry.data2) || !readField(DumpField::kPps, entry.data1)) return false;
  } else if (entry.config.kind == kCaptureConfigDecoderSpecific) {
    if (!readField(DumpField::kDecoderSpecific, entry.data1)) return false;
  }
  // The configuration points into entry's own vectors, so it is valid only while entry lives and
  // those vectors are left unchanged.
  entry.config.data1 = entry.data1.data();
  entry.config.size1 = static_cast<int32_t>(entry.data1.size());
  entry.config.data2 = entry.data2.data();
  entry.config.size2 = static_cast<int32_t>(entry.data2.size());
  return true;
}

std::optional<uint32_t> DumpReader::PeekRecordStream() {
  const int64_t at = avio_tell(io_.get());
  // A whole 44-byte record must remain. Only its first word is read, then the position is restored
  // so the next read starts at the same place.
  if (BytesLeft() < static_cast<int64_t>(kDumpRecordSize)) return std::nullopt;
  uint32_t streamId = 0;
  const bool read = ReadWord(&streamId);
  avio_seek(io_.get(), at, SEEK_SET);
  if (!read) return std::nullopt;
  return streamId;
}

void DumpReader::ForEachRecord(const RecordVisitor& record, const ConfigVisitor& config) {
  uint8_t bytes[kDumpRecordSize];
  // at is each record's offset before it is read, and it is passed to the visitors. The loop stops
  // at the first short read, so a partial record at the end is never visited.
  for (int64_t at = avio_tell(io_.get()); Read(bytes, sizeof bytes); at = avio_tell(io_.get())) {
    uint32_t streamId = 0;
    std::memcpy(&streamId, bytes, 4);
    if (streamId == kConfigRecordId) {
      ConfigRecordHead head;
      std::memcpy(&head, bytes, sizeof head);
      // The sizes are added in 64 bits, so two large 32-bit sizes cannot wrap around before they
      // are checked against the bytes left.
      const uint64_t payload = uint64_t{head.size2} + head.size1;
      if (static_cast<int64_t>(payload) > BytesLeft()) return;
      std::vector<uint8_t> data2(head.size2), data1(head.size1);
      if (!Read(data2.data(), data2.size()) || !Read(data1.data(), data1.size()) ||
          ConfigRecordChecksum(head, data2, data1) != head.checksum) {
        return;
      }
      CaptureCodecConfig taken{};
      taken.kind = head.kind;
      taken.streamTag = head.streamTag;
      taken.data1 = data1.data();
      taken.size1 = static_cast<int32_t>(data1.size());
      taken.data2 = data2.data();
      taken.size2 = static_cast<int32_t>(data2.size());
      // With no config visitor, the record is stepped over; its payload has already been read and
      // checked.
      if (config && !config(head.streamIndex, taken, at)) return;
      continue;
    }
    SampleEntry entry;
    // The SampleEntry follows the 4-byte stream id and is handed to the visitor without any
    // judgment here.
    std::memcpy(&entry, bytes + 4, sizeof entry);
    if (!record(streamId, entry, at)) return;
  }
}

}  // namespace capmux
