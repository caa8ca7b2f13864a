/*
 * Walks MP4 box headers by their size fields. BoxAt reads up to 16 header bytes at an offset and
 * checks the type characters and the size against a bound. ReadTopLevelBoxes applies it across the
 * whole file and ReadChildBoxes within a parent's extent. FindChildBox and ReadEventBox search
 * those lists, and only ReadPayload and ReadEventBox read past a header.
 */
#include "mp4_boxes.h"

#include <algorithm>

namespace capmux::tool {

namespace {

// Big-endian unsigned value of `bytes` bytes starting at `at`, so 00 00 00 18 gives 24. The
// callers pass 4 or 8 and have already checked the vector's length.
uint64_t Be(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Looks only at bytes 4 to 7, the type field; BoxAt makes sure at least 8 bytes are there first.
bool PrintableType(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin() + 4, b.begin() + 8, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The box at `offset`, or nullopt when it does not fit before `end`.
std::optional<Box> BoxAt(InputFile& file, uint64_t offset, uint64_t end) {
  if (offset >= end) return std::nullopt;
  const uint64_t rest = end - offset;
  // Reading min(16, rest) keeps the read inside the bound. A box starting near the end gets fewer
  // than 16 bytes, so only the 8-byte header form can fit.
  const std::vector<uint8_t> header = file.ReadAt(offset, std::min<uint64_t>(16, rest));
  if (header.size() < 8 || !PrintableType(header)) return std::nullopt;
  Box box;
  box.type.assign(header.begin() + 4, header.begin() + 8);
  box.offset = offset;
  const uint64_t size32 = Be(header, 0, 4);
  // A size of 1 means the real size is in the 64-bit field after the type, which makes the header
  // 16 bytes.
  if (size32 == 1) {
    if (header.size() < 16) return std::nullopt;
    box.headerSize = 16;
    box.size = Be(header, 8, 8);
  } else if (size32 == 0) {
    // Runs to `end`, which for a child box is its parent's end, not the file's end.
    box.toEnd = true;
    box.size = rest;
  } else {
    box.size = size32;
  }
  // Refuses a size smaller than its own header (for example 4 with an 8-byte header) and a size
  // that runs past `end`. A resolved size-0 box always passes, because its size equals rest.
  if (box.size < box.headerSize || box.size > rest) return std::nullopt;
  return box;
}

}  // namespace

std::optional<BoxList> ReadTopLevelBoxes(InputFile& file) {
  static const std::string kFirstTypes[] = {"ftyp", "wide", "free", "skip", "mdat", "moov"};
  BoxList list;
  uint64_t offset = 0;
  // Stops at the first box that does not fit, and everything from there on counts as trailing
  // bytes: a 1000-byte file whose boxes cover 960 bytes gives 40.
  while (offset < file.size()) {
    const std::optional<Box> box = BoxAt(file, offset, file.size());
    if (!box) break;
    // Only the first box's type is checked; later boxes may have any printable type.
    if (list.boxes.empty() && std::find(std::begin(kFirstTypes), std::end(kFirstTypes), box->type) ==
                                  std::end(kFirstTypes)) {
      return std::nullopt;
    }
    list.boxes.push_back(*box);
    offset += box->size;
  }
  if (list.boxes.empty()) return std::nullopt;
  list.trailingBytes = file.size() - offset;
  return list;
}

std::vector<Box> ReadChildBoxes(InputFile& file, const Box& parent, uint64_t skip) {
  std::vector<Box> children;
  const uint64_t end = parent.offset + parent.size;
  uint64_t offset = parent.offset + parent.headerSize + skip;
  // Stops at the first child that fails, so every sibling after a malformed child is left out.
  while (const std::optional<Box> box = BoxAt(file, offset, end)) {
    children.push_back(*box);
    offset += box->size;
  }
  return children;
}

std::optional<Box> FindChildBox(InputFile& file, const Box& parent, const std::string& type) {
  for (const Box& child : ReadChildBoxes(file, parent)) {
    if (child.type == type) return child;
  }
  return std::nullopt;
}

std::vector<uint8_t> ReadPayload(InputFile& file, const Box& box, uint64_t limit) {
  // Clamped to what the box holds. BoxAt never returns a box whose size is below its header, so
  // the subtraction cannot wrap.
  return file.ReadAt(box.offset + box.headerSize, std::min(box.size - box.headerSize, limit));
}

std::optional<std::vector<uint8_t>> ReadEventBox(InputFile& file, const BoxList& list) {
  // Walks backwards so that the last matching box wins.
  for (auto it = list.boxes.rbegin(); it != list.boxes.rend(); ++it) {
    // The payload must hold at least the four magic bytes.
    if (it->type != "skip" || it->size - it->headerSize < 4) continue;
    const std::vector<uint8_t> magic = file.ReadAt(it->offset + it->headerSize, 4);
    if (!std::equal(magic.begin(), magic.end(), "CPTF")) continue;
    // The returned payload includes the "CPTF" magic itself.
    std::vector<uint8_t> payload = file.ReadAt(it->offset + it->headerSize, it->size - it->headerSize);
    return payload;
  }
  return std::nullopt;
}

}  // namespace capmux::tool
