/*
 * Writes MP4 box fields and sizes through an AVIOContext and checks box nesting and fixed sizes in
 * debug builds. Nothing here returns a failure: a failed seek or a box too large for 32 bits is
 * stored in the context's error, which stays set for whoever finishes the file to check.
 */
#include "mp4/box_writer.h"

#include <cassert>
#include <cerrno>
#include <limits>

extern "C" {
#include <libavutil/error.h>
}

namespace capmux {
namespace {

void SeekOrRecord(AVIOContext* io, int64_t offset) {
  const int64_t result = avio_seek(io, offset, SEEK_SET);
  // Only the first error is kept: an earlier failed write in io->error is not overwritten by the
  // seek's.
  if (result < 0 && io->error == 0) io->error = static_cast<int>(result);
}

}  // namespace

uint32_t PatchBoxSize(AVIOContext* io, int64_t start) {
  const int64_t end = avio_tell(io);
  const int64_t size = end - start;
  // A box of 4 GiB, 0x100000000 bytes, is one past the limit; its size field keeps the zero
  // placeholder and the position is not moved.
  if (size < 0 || size > std::numeric_limits<uint32_t>::max()) {
    if (io->error == 0) io->error = AVERROR(EOVERFLOW);
    return 0;
  }
  SeekOrRecord(io, start);
  // Overwrites the placeholder at start, then returns to end so the next field follows the box.
  avio_wb32(io, static_cast<uint32_t>(size));
  SeekOrRecord(io, end);
  return static_cast<uint32_t>(size);
}

BoxWriter::~BoxWriter() {
#ifndef NDEBUG
  assert(openBoxes_.empty() && "a box was opened and never closed");
#endif
}

void BoxWriter::Bytes(const void* data, size_t size) {
  if (size > 0) avio_write(io_, static_cast<const unsigned char*>(data), static_cast<int>(size));
}

void BoxWriter::Zeros(size_t count) {
  // One byte call per zero; a count of 0 writes nothing.
  for (size_t i = 0; i < count; ++i) avio_w8(io_, 0);
}

void BoxWriter::Seek(int64_t offset) { SeekOrRecord(io_, offset); }

int64_t BoxWriter::BeginBox(uint32_t type) {
  const int64_t start = Tell();
#ifndef NDEBUG
  openBoxes_.push_back(start);
#endif
  // The placeholder EndBox patches once the box's contents are written.
  U32(0);
  FourCC(type);
  return start;
}

int64_t BoxWriter::BeginFullBox(uint32_t type, uint8_t version, uint32_t flags) {
  const int64_t start = BeginBox(type);
  U8(version);
  U24(flags);
  return start;
}

uint32_t BoxWriter::EndBox(int64_t start) {
#ifndef NDEBUG
  assert(!openBoxes_.empty() && openBoxes_.back() == start && "boxes must close innermost first");
  openBoxes_.pop_back();
#endif
  return PatchBoxSize(io_, start);
}

void BoxWriter::PatchU32(int64_t offset, uint32_t value) {
  const int64_t end = Tell();
  // A failed seek here or back is recorded in the context's error, like any failed write.
  Seek(offset);
  U32(value);
  Seek(end);
}

// The size goes out before any field; the destructor compares it with the bytes written since
// start_.
FixedBox::FixedBox(BoxWriter& out, uint32_t type, uint32_t size) : out_(out), start_(out.Tell()), size_(size) {
  out.U32(size);
  out.FourCC(type);
}

FixedBox::FixedBox(BoxWriter& out, uint32_t type, uint32_t size, uint8_t version, uint32_t flags)
    : FixedBox(out, type, size) {
  // Version and flags count toward size, so a full box's size includes these 4 bytes.
  out.U8(version);
  out.U24(flags);
}

FixedBox::~FixedBox() {
  assert(out_.Tell() - start_ == static_cast<int64_t>(size_) && "a fixed box's fields do not make its size");
}

}  // namespace capmux
