#include "mp4_boxes.h"

#include <algorithm>

namespace capmux::tool {

namespace {

uint64_t Be(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

bool PrintableType(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin() + 4, b.begin() + 8, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The box at `offset`, or nullopt when it does not fit the file.
std::optional<Box> BoxAt(InputFile& file, uint64_t offset) {
  const std::vector<uint8_t> header = file.ReadAt(offset, 16);
  if (header.size() < 8 || !PrintableType(header)) return std::nullopt;
  Box box;
  box.type.assign(header.begin() + 4, header.begin() + 8);
  box.offset = offset;
  const uint64_t rest = file.size() - offset;
  const uint64_t size32 = Be(header, 0, 4);
  if (size32 == 1) {
    if (header.size() < 16) return std::nullopt;
    box.headerSize = 16;
    box.size = Be(header, 8, 8);
  } else if (size32 == 0) {
    box.toEnd = true;
    box.size = rest;
  } else {
    box.size = size32;
  }
  if (box.size < box.headerSize || box.size > rest) return std::nullopt;
  return box;
}

}  // namespace

std::optional<BoxList> ReadTopLevelBoxes(InputFile& file) {
  static const std::string kFirstTypes[] = {"ftyp", "wide", "free", "skip", "mdat", "moov"};
  BoxList list;
  uint64_t offset = 0;
  while (offset < file.size()) {
    const std::optional<Box> box = BoxAt(file, offset);
    if (!box) break;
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

std::optional<std::vector<uint8_t>> ReadEventBox(InputFile& file, const BoxList& list) {
  for (auto it = list.boxes.rbegin(); it != list.boxes.rend(); ++it) {
    if (it->type != "skip" || it->size - it->headerSize < 4) continue;
    const std::vector<uint8_t> magic = file.ReadAt(it->offset + it->headerSize, 4);
    if (!std::equal(magic.begin(), magic.end(), "CPTF")) continue;
    std::vector<uint8_t> payload = file.ReadAt(it->offset + it->headerSize, it->size - it->headerSize);
    return payload;
  }
  return std::nullopt;
}

}  // namespace capmux::tool
