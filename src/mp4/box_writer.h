// BoxWriter: the field writers every MP4 box uses. Integers are big-endian;
// a FourCC (first character in the least significant byte) goes out so that
// its characters read in order. Every box goes through one of two forms:
//
// - a box whose size is not known in advance is opened with BeginBox, which
//   writes a zero size, and closed with EndBox, which patches the size in
//   place (debug builds check that every opened box is closed);
// - a box of a size known in advance is a FixedBox, whose size goes out at
//   once; debug builds check that exactly that many bytes were written.
//
// A box too large for its 32-bit size is a sticky error of the byte stream,
// like a failed write: the file is then reported unfinished, never written
// with a wrong size. The writer does no buffering of its own: it writes
// through the muxer's AVIOContext, which must be seekable.
#ifndef CAPMUX_MP4_BOX_WRITER_H_
#define CAPMUX_MP4_BOX_WRITER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "capture/capmux.h"

namespace capmux {

// A box type or brand from its four characters, as stored in memory.
constexpr uint32_t BoxType(const char (&code)[5]) { return CaptureFourCC(code); }

// Patches the 32-bit size of the box starting at start to the bytes written
// since, and returns that size. The position is left at the end of the box.
// A box of 4 GiB or more sets the byte stream's error instead.
uint32_t PatchBoxSize(AVIOContext* io, int64_t start);

class BoxWriter {
 public:
  explicit BoxWriter(AVIOContext* io) : io_(io) {}
  BoxWriter(const BoxWriter&) = delete;
  BoxWriter& operator=(const BoxWriter&) = delete;
  ~BoxWriter();

  void U8(uint32_t value) { avio_w8(io_, static_cast<int>(value)); }
  void U16(uint32_t value) { avio_wb16(io_, value); }
  void U24(uint32_t value) { avio_wb24(io_, value); }
  void U32(uint32_t value) { avio_wb32(io_, value); }
  void U64(uint64_t value) { avio_wb64(io_, value); }
  void FourCC(uint32_t code) { avio_wl32(io_, code); }
  // A little-endian word, for the module's own side files carried in a box.
  void Le32(uint32_t value) { avio_wl32(io_, value); }
  void Bytes(const void* data, size_t size);
  void Zeros(size_t count);

  int64_t Tell() { return avio_tell(io_); }
  // Seeks to an absolute offset. A failed seek is kept as the context's
  // error, like a failed write.
  void Seek(int64_t offset);

  // Opens a box: a placeholder size and the type. Returns its start offset.
  int64_t BeginBox(uint32_t type);
  // Opens a full box: placeholder size, type, version and 24-bit flags.
  int64_t BeginFullBox(uint32_t type, uint8_t version, uint32_t flags);
  // Closes the box opened at start by patching its size.
  uint32_t EndBox(int64_t start);

  // Writes value over the 32-bit field at offset (a count known only once
  // its table is written) and comes back to where it was.
  void PatchU32(int64_t offset, uint32_t value);

  AVIOContext* io() const { return io_; }

 private:
  AVIOContext* io_;
#ifndef NDEBUG
  std::vector<int64_t> openBoxes_;
#endif
};

// A box of a size known in advance: its size and type (and for a full box
// its version and flags) go out at construction; debug builds check at the
// end of the scope that the box's fields made exactly that size.
class FixedBox {
 public:
  FixedBox(BoxWriter& out, uint32_t type, uint32_t size);
  FixedBox(BoxWriter& out, uint32_t type, uint32_t size, uint8_t version, uint32_t flags);
  FixedBox(const FixedBox&) = delete;
  FixedBox& operator=(const FixedBox&) = delete;
  ~FixedBox();

 private:
  // Read only by the debug check.
  [[maybe_unused]] BoxWriter& out_;
  [[maybe_unused]] const int64_t start_;
  [[maybe_unused]] const uint32_t size_;
};

// Big-endian words for a box's table, gathered and written a block at a
// time: a table of a million entries is then a few writes, not a million
// calls into the byte stream.
class WordTable {
 public:
  explicit WordTable(BoxWriter& out) : out_(out), words_(kBlockWords) {}
  WordTable(const WordTable&) = delete;
  WordTable& operator=(const WordTable&) = delete;
  ~WordTable() { Flush(); }

  void U32(uint32_t value) {
    if (used_ == kBlockWords) Flush();
    // Kept as words, not bytes: a byte store could alias anything, and the
    // loops filling a table would reload their counters after every one.
    static_assert(std::endian::native == std::endian::little);
    words_[used_++] = (value >> 24) | (value >> 8 & 0xFF00) | (value << 8 & 0xFF0000) | (value << 24);
  }
  void U64(uint64_t value) {
    U32(static_cast<uint32_t>(value >> 32));
    U32(static_cast<uint32_t>(value));
  }
  void Flush() {
    out_.Bytes(words_.data(), used_ * sizeof(uint32_t));
    used_ = 0;
  }

 private:
  static constexpr size_t kBlockWords = 16 * 1024;  // 64 KiB

  BoxWriter& out_;
  std::vector<uint32_t> words_;
  size_t used_ = 0;
};

}  // namespace capmux

#endif  // CAPMUX_MP4_BOX_WRITER_H_
