#include "box_tree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace capmux::testing {
namespace {

constexpr uint32_t Type(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} << 24 | uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 8 | static_cast<uint8_t>(text[3]);
}

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// A type as it reads, with bytes that do not print (the '©' of the item
// types, the terminator's zeros) as \xNN.
std::string TypeText(uint32_t type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<uint8_t>(type >> shift);
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

// Containers whose children start right after the header.
bool IsPlainContainer(uint32_t type) {
  switch (type) {
    case Type("moov"):
    case Type("trak"):
    case Type("mdia"):
    case Type("minf"):
    case Type("stbl"):
    case Type("edts"):
    case Type("dinf"):
    case Type("udta"):
    case Type("tref"):
    case Type("mvex"):
    case Type("moof"):
    case Type("traf"):
    case Type("mfra"):
    case Type("ilst"):
    case Type("wave"):  // QuickTime's sound description extension
      return true;
    default:
      return false;
  }
}

// Full boxes with an entry count before their child boxes.
bool IsCountedContainer(uint32_t type) { return type == Type("stsd") || type == Type("dref") || type == Type("keys"); }

struct Box {
  uint64_t at = 0;    // the header's offset in the file
  uint64_t size = 0;  // header included
  uint32_t header = 8;
  uint32_t type = 0;
  std::string name;  // its step of the path

  uint64_t content() const { return at + header; }
  uint64_t contentSize() const { return size - header; }
  uint64_t end() const { return at + size; }
};

// What a box's children depend on beyond their parent's type.
struct Scope {
  uint32_t handler = 0;        // the media handler of the enclosing mdia
  uint8_t stsdVersion = 0;     // of the enclosing stsd
  bool sampleEntries = false;  // the children of an stsd
  bool items = false;          // the children of an ilst
};

class TreeWalk {
 public:
  TreeWalk(std::ifstream& file, uint64_t size) : file_(file), size_(size) {}

  std::string Run() {
    if (size_ == 0) {
      Fault("", "the file is empty");
      return problems_;
    }
    std::vector<Box> top;
    Children("", 0, size_, true, &top);
    Name(top);
    // The boxes read before a fault are still walked: their faults are their own.
    for (const Box& box : top) Walk(box, "", Scope{});
    return problems_;
  }

 private:
  void Fault(const std::string& path, const std::string& what) {
    problems_ += (path.empty() ? std::string("top level") : path) + ": " + what + "\n";
  }

  bool Read(uint64_t at, void* into, size_t bytes, const std::string& path) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
    file_.read(static_cast<char*>(into), static_cast<std::streamsize>(bytes));
    if (file_.gcount() != static_cast<std::streamsize>(bytes)) {
      Fault(path, "cannot read " + std::to_string(bytes) + " bytes at offset " + std::to_string(at));
      return false;
    }
    return true;
  }

  // Reads the boxes that must fill [begin, end) of the box at path (the
  // file when top); false at the first that does not fit.
  bool Children(const std::string& path, uint64_t begin, uint64_t end, bool top, std::vector<Box>* boxes) {
    for (uint64_t at = begin; at < end;) {
      const uint64_t left = end - at;
      const std::string where = " at offset " + std::to_string(at);
      if (left < 8) {
        Fault(path, top ? "the file ends " + std::to_string(left) + " bytes into a box header" + where
                        : std::to_string(left) + " bytes" + where + " after its last child are no box");
        return false;
      }
      uint8_t header[16];
      if (!Read(at, header, 8, path)) return false;
      Box box;
      box.at = at;
      box.type = Be32(header + 4);
      const std::string named = (top ? "box '" : "child '") + TypeText(box.type) + "'" + where;
      const uint32_t size32 = Be32(header);
      if (size32 == 1) {
        if (left < 16) {
          Fault(path, named + ": its 64-bit size is cut off");
          return false;
        }
        if (!Read(at + 8, header + 8, 8, path)) return false;
        box.header = 16;
        box.size = Be64(header + 8);
      } else if (size32 == 0) {
        if (!top) {
          Fault(path, named + " has size 0 (to the end of the file), which only the last top-level box may have");
          return false;
        }
        box.size = left;
      } else {
        box.size = size32;
      }
      if (box.size < box.header) {
        Fault(path, named + " has size " + std::to_string(box.size) + ", less than its " + std::to_string(box.header) +
                        "-byte header");
        return false;
      }
      if (box.size > left) {
        Fault(path, named + " runs " + std::to_string(box.size - left) + " bytes past " +
                        (top ? "the end of the file" : "its parent"));
        return false;
      }
      boxes->push_back(box);
      at += box.size;
    }
    return true;
  }

  // The bytes of box's content before its children; false when it is a leaf.
  bool FixedPart(const Box& box, const Scope& scope, const std::string& path, uint64_t* fixed) {
    if (scope.sampleEntries) {
      if (scope.handler == Type("vide")) {
        *fixed = 78;  // reserved, data reference index, then the visual fields
        return true;
      }
      if (scope.handler != Type("soun")) return false;
      constexpr uint64_t kSoundV0 = 28;
      if (box.contentSize() < kSoundV0) {
        Fault(path, std::to_string(box.contentSize()) + " bytes are too few for a sound description");
        return false;
      }
      uint8_t version[2];
      if (!Read(box.content() + 8, version, 2, path)) return false;
      const unsigned v = unsigned{version[0]} << 8 | version[1];
      // The QuickTime versions; an ISO stsd of version 1 has no such fields.
      if (scope.stsdVersion != 0 || v == 0) {
        *fixed = kSoundV0;
      } else if (v == 1) {
        *fixed = kSoundV0 + 16;
      } else if (v == 2) {
        *fixed = kSoundV0 + 36;
      } else {
        Fault(path, "sound description version " + std::to_string(v) + " is none of 0, 1 and 2");
        return false;
      }
      return true;
    }
    if (scope.items || IsPlainContainer(box.type)) {
      *fixed = 0;
      return true;
    }
    if (IsCountedContainer(box.type)) {
      *fixed = 8;  // version, flags and the entry count
      return true;
    }
    if (box.type == Type("meta")) {
      // ISO's meta is a full box, QuickTime's is not: the handler's type lies
      // 4 bytes further on in the first.
      uint8_t head[12] = {};
      const auto peek = static_cast<size_t>(std::min<uint64_t>(box.contentSize(), sizeof head));
      if (!Read(box.content(), head, peek, path)) return false;
      if (peek >= 8 && Be32(head + 4) == Type("hdlr")) {
        *fixed = 0;
      } else if (peek >= 12 && Be32(head + 8) == Type("hdlr")) {
        *fixed = 4;
      } else {
        // No child box has size 0, so zeros are the version and flags.
        *fixed = peek >= 4 && Be32(head) == 0 ? 4 : 0;
      }
      return true;
    }
    return false;
  }

  void Walk(const Box& box, const std::string& parent, const Scope& scope) {
    const std::string path = parent.empty() ? box.name : parent + "/" + box.name;
    uint64_t fixed = 0;
    if (!FixedPart(box, scope, path, &fixed)) return;
    if (box.contentSize() < fixed) {
      Fault(path, "its " + std::to_string(box.contentSize()) + " bytes of content are too few for the " +
                      std::to_string(fixed) + " bytes before its children");
      return;
    }
    std::vector<Box> children;
    const bool whole = Children(path, box.content() + fixed, box.end(), false, &children);
    Name(children);

    const bool counted = !scope.sampleEntries && IsCountedContainer(box.type);
    uint8_t head[8] = {};  // version, flags and the entry count
    if (counted && !Read(box.content(), head, 8, path)) return;
    if (counted && whole && Be32(head + 4) != children.size()) {
      Fault(path,
            "says it holds " + std::to_string(Be32(head + 4)) + " entries, holds " + std::to_string(children.size()));
    }

    Scope inner;
    inner.handler = scope.handler;
    if (box.type == Type("mdia")) {
      for (const Box& child : children) {
        uint8_t handler[4];
        if (child.type == Type("hdlr") && child.contentSize() >= 12 && Read(child.content() + 8, handler, 4, path)) {
          inner.handler = Be32(handler);
        }
      }
    } else if (box.type == Type("stsd") && counted) {
      inner.sampleEntries = true;
      inner.stsdVersion = head[0];
    } else if (box.type == Type("ilst") && !scope.sampleEntries) {
      inner.items = true;
    }
    for (const Box& child : children) Walk(child, path, inner);
  }

  // Siblings of one type are told apart by their index.
  static void Name(std::vector<Box>& boxes) {
    std::map<uint32_t, int> count, seen;
    for (const Box& box : boxes) ++count[box.type];
    for (Box& box : boxes) {
      box.name = TypeText(box.type);
      if (count[box.type] > 1) box.name += "[" + std::to_string(seen[box.type]++) + "]";
    }
  }

  std::ifstream& file_;
  uint64_t size_;
  std::string problems_;
};

}  // namespace

std::string BoxTreeProblems(const std::string& path) {
  // The path is UTF-8, as the tests spell every path.
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return "cannot examine " + path + ": " + error.message() + "\n";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot open " + path + "\n";
  return TreeWalk(in, static_cast<uint64_t>(size)).Run();
}

::testing::AssertionResult BoxTreeIsSound(const std::string& path) {
  const std::string problems = BoxTreeProblems(path);
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " has a malformed box tree:\n" << problems;
}

}  // namespace capmux::testing
