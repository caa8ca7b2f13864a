/*
 * Parses a recording's event data block: a "CPTF" magic, a table of event streams, a table of
 * stream tags, an index header, then framed event records. Each table count is checked against the
 * bytes left before it is read, and a structural fault throws ToolError naming `where`. Records
 * are read in order until one does not fit or lacks its end marker; whatever remains before the
 * index is reported as trailing bytes.
 */
#include "event_data.h"

#include <map>

#include "tool_error.h"

namespace capmux::tool {

namespace {

constexpr uint8_t kRecordStart = 0xAF;
constexpr uint8_t kRecordEnd = 0xDF;
constexpr size_t kEntrySize = 32;
constexpr size_t kIndexHeaderSize = 20;

// Little-endian read with no bounds check; each caller checks the length first.
uint64_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

std::string FourCCText(uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is the first character; bytes outside printable ASCII become '.'.
    const auto c = static_cast<char>((code >> (8 * i)) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return text;
}

EventData ParseEventData(const std::vector<uint8_t>& bytes, const std::string& where) {
  const ToolError malformed("malformed event data in " + where);
  EventData data;
  if (bytes.size() < 4 || Le(bytes, 0, 4) != 0x46545043) throw malformed;  // "CPTF"
  // The bare magic: a recording without events.
  if (bytes.size() == 4) {
    data.indexed = true;
    return data;
  }
  if (bytes.size() < 8) throw malformed;
  const uint64_t eventStreams = Le(bytes, 4, 4);
  // Each stream entry is 12 bytes, of which only id and type are read: 44 bytes in all allow at
  // most (44 - 8) / 12 = 3 entries.
  if (eventStreams > (bytes.size() - 8) / 12) throw malformed;
  size_t at = 8;
  std::map<uint32_t, size_t> byId;
  for (uint64_t i = 0; i < eventStreams; ++i, at += 12) {
    EventStream s;
    s.id = static_cast<uint32_t>(Le(bytes, at, 4));
    s.type = FourCCText(static_cast<uint32_t>(Le(bytes, at + 4, 4)));
    // A repeated id maps to its last entry, which then gets all of that id's events.
    byId[s.id] = data.streams.size();
    data.streams.push_back(s);
  }
  if (bytes.size() - at < 4) throw malformed;
  const uint64_t streams = Le(bytes, at, 4);
  at += 4;
  if (streams > (bytes.size() - at) / 8) throw malformed;
  for (uint64_t i = 0; i < streams; ++i, at += 8)
    data.tags.push_back({static_cast<uint32_t>(Le(bytes, at, 4)), static_cast<uint32_t>(Le(bytes, at + 4, 4))});
  if (bytes.size() - at < kIndexHeaderSize || Le(bytes, at + 12, 4) != 0x44495845) throw malformed;  // "EXID"
  const uint64_t indexOffset = Le(bytes, at, 8);
  const size_t first = at + kIndexHeaderSize;
  // The records end where the index starts; without an index, at the end.
  const size_t limit = indexOffset >= first && indexOffset <= bytes.size() ? indexOffset : bytes.size();
  data.indexed = indexOffset != 0;

  at = first;
  // A record is 0xAF, a 32-byte entry (stream id at 0, pts at 16, payload size at 24), the payload
  // and 0xDF, so 34 bytes is the least a record with an empty payload needs.
  while (limit - at >= 1 + kEntrySize + 1 && bytes[at] == kRecordStart) {
    const size_t entry = at + 1;
    const uint64_t size = Le(bytes, entry + 24, 4);
    // Comparing against what is left avoids overflow from a huge size; a 5-byte payload needs 39
    // bytes left.
    if (size > limit - at - (1 + kEntrySize + 1)) break;
    const size_t payload = entry + kEntrySize;
    if (bytes[payload + size] != kRecordEnd) break;
    Event e;
    e.streamId = static_cast<uint32_t>(Le(bytes, entry, 4));
    e.pts = static_cast<int64_t>(Le(bytes, entry + 16, 8));
    e.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(payload),
                     bytes.begin() + static_cast<ptrdiff_t>(payload + size));
    const auto stream = byId.find(e.streamId);
    if (stream != byId.end()) {
      e.type = data.streams[stream->second].type;
      ++data.streams[stream->second].events;
    } else {
      e.type = "????";
    }
    data.events.push_back(std::move(e));
    at = payload + size + 1;
  }
  // Counts the bytes from the first record that failed to parse up to the limit.
  data.trailingBytes = limit - at;
  return data;
}

}  // namespace capmux::tool
