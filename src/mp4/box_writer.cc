#include "mp4/box_writer.h"

#include <cassert>

namespace capmux {
namespace {

void SeekOrRecord(AVIOContext* io, int64_t offset) {
  const int64_t result = avio_seek(io, offset, SEEK_SET);
  if (result < 0 && io->error == 0) io->error = static_cast<int>(result);
}

}  // namespace

uint32_t PatchBoxSize(AVIOContext* io, int64_t start) {
  const int64_t end = avio_tell(io);
  const auto size = static_cast<uint32_t>(end - start);
  SeekOrRecord(io, start);
  avio_wb32(io, size);
  SeekOrRecord(io, end);
  return size;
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
  for (size_t i = 0; i < count; ++i) avio_w8(io_, 0);
}

void BoxWriter::Seek(int64_t offset) { SeekOrRecord(io_, offset); }

int64_t BoxWriter::BeginBox(uint32_t type) {
  const int64_t start = Tell();
#ifndef NDEBUG
  openBoxes_.push_back(start);
#endif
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

}  // namespace capmux
