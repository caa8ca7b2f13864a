#include "sample_entries.h"

#include <optional>

namespace capmux::tool {

namespace {

// Past these, a box is not what a sane file holds here: it is left unread.
constexpr uint64_t kMaxHeaderPayload = 256;
constexpr uint64_t kMaxEntryBoxPayload = 1 << 20;

// The bytes before a sample entry's child boxes. Video: reserved, data
// reference index, QuickTime's version to compressor name, depth and
// colour table id. Sound: up to the sample rate, then 16 (QuickTime
// version 1) or 36 more bytes (version 2).
constexpr uint64_t kVisualEntryFields = 78;
constexpr uint64_t kSoundEntryFields = 28;
constexpr uint64_t kSoundVersion1Extra = 16;
constexpr uint64_t kSoundVersion2Extra = 36;
constexpr size_t kSoundVersionAt = 8;

uint32_t Be(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The box reached from `from` through the child types in `path`.
std::optional<Box> Descend(InputFile& file, Box from, std::initializer_list<const char*> path) {
  for (const char* type : path) {
    const std::optional<Box> child = FindChildBox(file, from, type);
    if (!child) return std::nullopt;
    from = *child;
  }
  return from;
}

std::optional<uint32_t> TrackId(InputFile& file, const Box& trak) {
  const std::optional<Box> tkhd = FindChildBox(file, trak, "tkhd");
  if (!tkhd) return std::nullopt;
  // Version and flags, creation and modification times (64-bit in version 1).
  const std::vector<uint8_t> p = ReadPayload(file, *tkhd, kMaxHeaderPayload);
  const size_t at = !p.empty() && p[0] == 1 ? 20 : 12;
  if (p.size() < at + 4) return std::nullopt;
  return Be(p, at, 4);
}

std::string Handler(InputFile& file, const Box& trak) {
  const std::optional<Box> hdlr = Descend(file, trak, {"mdia", "hdlr"});
  if (!hdlr) return {};
  // Version and flags, QuickTime's component type, then the handler type.
  const std::vector<uint8_t> p = ReadPayload(file, *hdlr, kMaxHeaderPayload);
  return p.size() < 12 ? std::string() : std::string(p.begin() + 8, p.begin() + 12);
}

uint64_t EntryFields(InputFile& file, const Box& entry, const std::string& handler) {
  if (handler == "vide") return kVisualEntryFields;
  if (handler != "soun") return 0;
  const std::vector<uint8_t> p = ReadPayload(file, entry, kSoundVersionAt + 2);
  const uint32_t version = p.size() == kSoundVersionAt + 2 ? Be(p, kSoundVersionAt, 2) : 0;
  return kSoundEntryFields + (version == 1 ? kSoundVersion1Extra : version == 2 ? kSoundVersion2Extra : 0);
}

std::optional<SampleEntry> TrackEntry(InputFile& file, const Box& trak) {
  const std::optional<uint32_t> id = TrackId(file, trak);
  const std::optional<Box> stsd = Descend(file, trak, {"mdia", "minf", "stbl", "stsd"});
  if (!id || !stsd) return std::nullopt;
  // The entries follow the full box's version, flags and entry count.
  const std::vector<Box> entries = ReadChildBoxes(file, *stsd, 8);
  if (entries.empty()) return std::nullopt;
  SampleEntry e;
  e.trackId = *id;
  e.handler = Handler(file, trak);
  e.type = entries[0].type;
  const uint64_t fields = EntryFields(file, entries[0], e.handler);
  if (fields == 0) return e;
  for (const Box& child : ReadChildBoxes(file, entries[0], fields))
    e.boxes.emplace_back(child.type, ReadPayload(file, child, kMaxEntryBoxPayload));
  return e;
}

}  // namespace

std::vector<SampleEntry> ReadSampleEntries(InputFile& file, const BoxList& list) {
  std::vector<SampleEntry> entries;
  for (const Box& top : list.boxes) {
    if (top.type != "moov") continue;
    for (const Box& trak : ReadChildBoxes(file, top)) {
      if (trak.type != "trak") continue;
      if (std::optional<SampleEntry> e = TrackEntry(file, trak)) entries.push_back(*std::move(e));
    }
    break;
  }
  return entries;
}

}  // namespace capmux::tool
