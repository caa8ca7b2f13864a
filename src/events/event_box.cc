#include "events/event_box.h"

#include <algorithm>
#include <vector>

#include "events/event_side_file.h"
#include "support/avio_file.h"
#include "mp4/file_boxes.h"
#include "platform/file.h"

namespace capmux {
namespace {

constexpr size_t kCopyBlockSize = 0x100000;
constexpr int kReadBufferSize = 32768;

void CopyRaw(BoxWriter& out, platform::File& side) {
  const int64_t size = side.Size();
  out.U32(static_cast<uint32_t>(size + 8));  // a side file of 4 GiB or more is outside the format
  out.FourCC(BoxType("skip"));
  std::vector<uint8_t> block(kCopyBlockSize);
  for (;;) {
    const int64_t got = side.Read(block.data(), block.size());
    if (got <= 0) break;
    out.Bytes(block.data(), static_cast<size_t>(got));
  }
}

// Reads the side file field by field, knowing how much of it is left.
class SideFileReader {
 public:
  SideFileReader(platform::File& file, int64_t size) : io_(MakeFileReader(&file, kReadBufferSize)), size_(size) {}
  bool ok() const { return io_ != nullptr; }
  int64_t at() const { return avio_tell(io_.get()); }
  int64_t left() const { return size_ - at(); }
  bool Read(void* into, size_t bytes) {
    return avio_read(io_.get(), static_cast<unsigned char*>(into), static_cast<int>(bytes)) ==
           static_cast<int>(bytes);
  }
  // A word; a short read leaves it 0 and reports false.
  bool Word(uint32_t* value) {
    *value = 0;
    return Read(value, 4);
  }

 private:
  AvioContextPtr io_;
  int64_t size_;
};

// Whether entry, read after the start marker of a record at recordAt, is
// one the side file's writer wrote there: it names one of the file's event
// streams, points at its own payload, and leaves its reserved words 0. A
// record torn or zeroed by writes that never reached the disk fails here
// or at its end marker.
bool IsEntryOfRecordAt(const EventIndexEntry& entry, int64_t recordAt, const std::vector<uint32_t>& eventStreamIds) {
  return entry.payloadOffset == static_cast<uint64_t>(recordAt) + 1 + sizeof(EventIndexEntry) &&
         entry.reserved4 == 0 && entry.reserved28 == 0 &&
         std::find(eventStreamIds.begin(), eventStreamIds.end(), entry.streamId) != eventStreamIds.end();
}

// Copies what survives of a side file cut off by a crash: the header, then
// records while each is whole (IsEntryOfRecordAt, and its end marker); the
// first that is not ends the events, whatever follows it. The index table
// and the counts are rebuilt from the records copied, so that the box is the
// one Close would have written with those events. A header cut short leaves
// the box running to the end of the file. Every count and size is checked
// against what the file still holds before it is used.
void CopyValidated(BoxWriter& out, platform::File& side) {
  SideFileReader in(side, side.Size());
  const int64_t boxStart = out.Tell();
  out.U32(0);  // patched once the records are known; until then the box runs to the end of the file
  out.FourCC(BoxType("skip"));
  uint32_t magic = 0;
  if (!in.ok() || !in.Word(&magic)) {
    out.Seek(boxStart);
    WriteEmptyCptfBox(out);
    return;
  }
  if (magic != kSideFileMagic) return;

  uint32_t eventStreams = 0;
  if (!in.Word(&eventStreams)) return;
  out.Le32(magic);
  out.Le32(eventStreams);
  uint64_t total = 8;
  if (uint64_t{eventStreams} * 12 > static_cast<uint64_t>(in.left())) return;
  std::vector<uint32_t> eventStreamIds;
  for (uint32_t i = 0; i < eventStreams; ++i) {
    uint32_t words[3];
    for (uint32_t& word : words) in.Word(&word);
    for (uint32_t word : words) out.Le32(word);
    eventStreamIds.push_back(words[0]);
    total += 12;
  }
  uint32_t streams = 0;
  if (!in.Word(&streams)) return;
  out.Le32(streams);
  total += 4;
  if (uint64_t{streams} * 8 > static_cast<uint64_t>(in.left())) return;
  for (uint32_t i = 0; i < streams; ++i) {
    uint32_t words[2];
    if (!in.Word(&words[0]) || !in.Word(&words[1])) break;
    out.Le32(words[0]);
    out.Le32(words[1]);
    total += 8;
  }

  uint64_t indexOffset = 0;
  uint32_t reserved = 0, tag = 0, recordCount = 0;
  if (!in.Read(&indexOffset, 8) || !in.Word(&reserved) || !in.Word(&tag) || !in.Word(&recordCount)) return;
  if (reserved != 0 || tag != kSideFileIndexTag) return;
  const int64_t indexHeaderAt = out.Tell();
  out.Bytes(&indexOffset, 8);
  out.Le32(0);
  out.Le32(kSideFileIndexTag);
  out.Le32(0);  // the record count, set below
  total += kIndexHeaderSize;

  std::vector<EventIndexEntry> entries;
  std::vector<uint8_t> payload;
  uint8_t marker = 0;
  for (int64_t recordAt = in.at(); in.Read(&marker, 1) && marker == kRecordStart; recordAt = in.at()) {
    EventIndexEntry entry{};
    if (!in.Read(&entry, sizeof entry) || !IsEntryOfRecordAt(entry, recordAt, eventStreamIds)) break;
    if (uint64_t{entry.size} + 1 > static_cast<uint64_t>(in.left())) break;
    payload.resize(uint64_t{entry.size} + 1);
    if (!in.Read(payload.data(), payload.size()) || payload.back() != kRecordEnd) break;
    out.U8(kRecordStart);
    out.Bytes(&entry, sizeof entry);
    out.Bytes(payload.data(), payload.size());
    total += entry.size + kRecordOverhead;
    entries.push_back(entry);
  }
  // A whole header without a record is a side file with no events: it goes
  // in completed, as Close would have carried it, index offset and all.
  indexOffset = total;
  out.Bytes(entries.data(), entries.size() * sizeof(EventIndexEntry));
  total += entries.size() * sizeof(EventIndexEntry);
  const int64_t end = out.Tell();
  out.Seek(indexHeaderAt);
  out.Bytes(&indexOffset, 8);
  out.Le32(0);
  out.Le32(kSideFileIndexTag);
  out.Le32(static_cast<uint32_t>(entries.size()));
  out.Seek(boxStart);
  out.U32(static_cast<uint32_t>(total + 8));
  out.Seek(end);
}

}  // namespace

bool WriteEventBox(BoxWriter& out, const std::wstring& sidePath, bool validate) {
  platform::File side;
  if (!sidePath.empty() && platform::FileIsReadWritable(sidePath.c_str())) {
    side = platform::File::Open(sidePath.c_str(), platform::OpenMode::kReadOnly);
  }
  if (!side.IsOpen()) {
    WriteEmptyCptfBox(out);
    return false;
  }
  if (validate) {
    CopyValidated(out, side);
  } else {
    CopyRaw(out, side);
  }
  return true;
}

}  // namespace capmux
