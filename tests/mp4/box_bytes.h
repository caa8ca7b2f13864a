// Runs a box writer on a scratch file and returns the bytes it wrote, for
// comparing with golden bytes written by hand.
#ifndef CAPMUX_TESTS_MP4_BOX_BYTES_H_
#define CAPMUX_TESTS_MP4_BOX_BYTES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/avio_file.h"
#include "mp4/box_writer.h"
#include "mp4/mp4_track.h"
#include "temp_dir.h"

namespace capmux::testing {

using Bytes = std::vector<uint8_t>;

template <typename Write>
Bytes BoxBytes(Write&& write) {
  TempDir dir;
  const std::wstring path = dir.wpath("boxes.bin");
  {
    platform::File file = platform::File::Open(path.c_str(), platform::OpenMode::kReadWriteCreateTruncate);
    AvioContextPtr io = MakeFileWriter(&file, 32768);
    BoxWriter out(io.get());
    write(out);
    EXPECT_TRUE(FlushAndCheck(io.get()));
  }
  return ReadFileBytes(dir.path("boxes.bin"));
}

// Golden bytes are written as a mix of numbers and four-character codes.
class Golden {
 public:
  Golden& u8(uint32_t v) { return push({static_cast<uint8_t>(v)}); }
  Golden& u16(uint32_t v) { return push({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  Golden& u24(uint32_t v) {
    return push({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  Golden& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Golden& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Golden& text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Golden& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  Golden& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Golden& push(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b);
    return *this;
  }
  Bytes bytes_;
};

inline uint32_t ReadU32(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The offset of the first box of that type found anywhere in bytes, or npos.
inline size_t FindBox(const Bytes& bytes, const char* type, size_t from = 0) {
  for (size_t i = from + 4; i + 4 <= bytes.size(); ++i) {
    if (std::equal(type, type + 4, bytes.begin() + static_cast<ptrdiff_t>(i))) return i - 4;
  }
  return std::string::npos;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_MP4_BOX_BYTES_H_
