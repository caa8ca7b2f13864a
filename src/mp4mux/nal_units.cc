#include "mp4mux/nal_units.h"

#include <cassert>
#include <cstring>

namespace capmux {
namespace {

// Length of the start code at p (4 or 3), or 0. At least 4 bytes must be
// readable at p.
size_t StartCodeAt(const uint8_t* p) {
  if (p[0] != 0 || p[1] != 0) return 0;
  if (p[2] == 1) return 3;
  if (p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

// A start code needs this many bytes from its first byte on to be seen.
constexpr size_t kMinTail = 6;

class UnitWriter {
 public:
  explicit UnitWriter(uint8_t* out) : out_(out) {}
  void Put(const uint8_t* payload, size_t length) {
    out_[written_ + 0] = static_cast<uint8_t>(length >> 24);
    out_[written_ + 1] = static_cast<uint8_t>(length >> 16);
    out_[written_ + 2] = static_cast<uint8_t>(length >> 8);
    out_[written_ + 3] = static_cast<uint8_t>(length);
    std::memcpy(out_ + written_ + 4, payload, length);
    written_ += 4 + length;
  }
  size_t written() const { return written_; }

 private:
  uint8_t* out_;
  size_t written_ = 0;
};

}  // namespace

size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size) {
  // Every unit is at least 4 input bytes long and gains at most 1 byte, so
  // four times the input always suffices.
  if (buffer.size() < size) buffer.assign(size * 4, 0);
  if (size <= 4) return 0;

  size_t prefix = StartCodeAt(data);
  if (prefix == 0) {
    std::memcpy(buffer.data(), data, size);
    return size;
  }

  UnitWriter units(buffer.data());
  const uint8_t* const end = data + size;
  const uint8_t* unitStart = data;
  const uint8_t* q = data + 4;
  while (static_cast<size_t>(end - q) >= kMinTail) {
    // A start code opens with two zero bytes; skip straight to the next zero.
    if (*q != 0) {
      const void* zero = std::memchr(q, 0, static_cast<size_t>(end - q) - (kMinTail - 1));
      if (zero == nullptr) break;
      q = static_cast<const uint8_t*>(zero);
      continue;
    }
    const size_t found = StartCodeAt(q);
    if (found == 0) {
      ++q;
      continue;
    }
    const uint8_t* payload = unitStart + prefix;
    units.Put(payload, static_cast<size_t>(q - payload));
    unitStart = q;
    prefix = found;
    q = unitStart + prefix + 1;
  }
  const uint8_t* payload = unitStart + prefix;
  if (payload < end) units.Put(payload, static_cast<size_t>(end - payload));
  assert(units.written() <= buffer.size());
  return units.written();
}

}  // namespace capmux
