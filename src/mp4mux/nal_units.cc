#include "mp4mux/nal_units.h"

#include <cassert>

namespace capmux {

size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size) {
  // Every unit is at least 4 input bytes long and gains at most 1 byte, so
  // four times the input always suffices.
  if (buffer.size() < size) buffer.assign(size * 4, 0);
  if (size <= 4) return 0;
  if (StartCodeAt(data) == 0) {
    std::memcpy(buffer.data(), data, size);
    return size;
  }
  uint8_t* out = buffer.data();
  const size_t written = ForEachNalUnit(data, size, [&out](const uint8_t* payload, size_t length) {
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::memcpy(out + 4, payload, length);
    out += 4 + length;
  });
  assert(written <= buffer.size());
  return written;
}

}  // namespace capmux
